#include <cstdio>

int main(int argc, char** argv) {
  std::puts("korvanta-genomics-201704.03");
  return 0;
}
