// Test program: asks what a wrong PIN's message asks, through libtlerrmes,
// and prints the answer ("answer=1" try again, "answer=0" cancel).
#include <cstdio>

#include "tlerrmes.h"

int main() {
  const int answer = TLErrMesDisplayEx(-18003, 0, 1, 1, 1);
  std::printf("answer=%d\n", answer);
  return 0;
}
