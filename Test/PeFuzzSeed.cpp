// A seed for the image loader's fuzzer: the smallest EFI application whose
// data holds an address, so that the linker writes a base relocation and the
// fuzzer starts from a file that reaches the relocation code.
namespace {
int  mTarget;
}

int *volatile  gPointer = &mTarget;

extern "C" unsigned long long
SeedEntryPoint (void *, void *)
{
  return static_cast<unsigned long long>(*gPointer);
}
