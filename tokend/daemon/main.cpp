// tltokend: the token daemon of one reader's card.
#include "mrtoken.h"

int main(int argc, char* argv[]) {
  tl::tokend::MRToken token;
  Tokend::token = &token;
  return Tokend::SecTokendMain(argc, argv, Tokend::DefaultCallbacks(), Tokend::DefaultSupport());
}
