# The launcher's stages and set's are declared side by side so that the
# compiler refuses two stages with one number: compiles the header as it is
# (which must pass) and with set's stage given the launcher's "not started"
# number (which must fail on the duplicate).
#   cmake -DCOMPILER=c++ -DSOURCE=<tree> -DWORK=<folder> -P StageCollision.cmake
file(READ ${SOURCE}/Launcher/LauncherResult.h Header)
string(REGEX REPLACE "(#define LAUNCHER_SET_FROM_LINUX +)3ULL" "\\12ULL" Collided "${Header}")
if(Collided STREQUAL Header)
  message(FATAL_ERROR "LAUNCHER_SET_FROM_LINUX is not declared as 3ULL in LauncherResult.h")
endif()
file(MAKE_DIRECTORY ${WORK})
foreach(Case Original Collided)
  if(Case STREQUAL "Original")
    file(WRITE ${WORK}/${Case}.cpp "#include \"Launcher/LauncherResult.h\"\n")
  else()
    file(WRITE ${WORK}/${Case}.cpp "${Collided}")
  endif()
  execute_process(COMMAND ${COMPILER} -std=c++17 -fsyntax-only -I ${SOURCE} ${WORK}/${Case}.cpp
                  RESULT_VARIABLE Result${Case} ERROR_VARIABLE Errors${Case})
endforeach()
if(NOT ResultOriginal EQUAL 0)
  message(FATAL_ERROR "LauncherResult.h does not compile:\n${ErrorsOriginal}")
endif()
if(ResultCollided EQUAL 0 OR NOT ErrorsCollided MATCHES "duplicate case value")
  message(FATAL_ERROR "Two stages with one number compiled:\n${ErrorsCollided}")
endif()
