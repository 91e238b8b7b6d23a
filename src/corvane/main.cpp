#include "corvane/corvane.hpp"

int main(int argc, char** argv) {
  return corvane::main(argc, argv);
}
