#include <iostream>

#include "patterns.h"
#include "run.h"

int main() {
  std::ios::sync_with_stdio(false);
  mail::compilePatterns();
  return mail::run(mail::Context{}, std::cin, std::cout);
}
