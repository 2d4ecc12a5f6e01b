# The setter with the platform's CMOS map, and the access layer beneath it:
# two library classes, so that tests can put a recording access layer under
# the real setter.
set(CMOS_MAP_SOURCES    Cmos/CmosMap.cpp)
set(CMOS_ACCESS_SOURCES Cmos/CmosAccess.cpp)
