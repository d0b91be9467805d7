// The main of a test program whose code leaves threads running until the process ends (the
// sampler, the history writer, the signature checker): the program itself ends with _Exit, so
// these tests end the same way. Returning from main would run the static destructors while such
// a thread may still be at work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
