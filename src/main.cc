#include <cstdio>
#include <iostream>

#include "run.h"

int main() {
  std::ios::sync_with_stdio(false);
  return mail::run(mail::Context{}, std::cin, std::cout);
}
