/*
 * Compares two files byte by byte and, when the static switch is on, turns the result for a dump
 * and its stored copy into true or an exception.
 */
#include "algo/assembly/graph/graph_dump_check.h"

#include <cstdio>

bool GraphDumpCheck::enabled = false;
std::string GraphDumpCheck::storedPrefix;

int compareFiles(const std::string& first, const std::string& second) {
  FILE* a = fopen(first.c_str(), "rb");
  if (!a) return 0;
  FILE* b = fopen(second.c_str(), "rb");
  if (!b) {
    fclose(a);
    return 1;
  }
  int result = 3;
  for (int ca; (ca = fgetc(a)) != EOF;) {
    // At the end of a shorter second file cb is EOF, which equals no byte, so the loop reports a
    // difference; int keeps EOF apart from byte 255.
    int cb = fgetc(b);
    if (cb != ca) {
      result = 2;
      break;
    }
  }
  fclose(a);
  fclose(b);
  return result;
}

bool checkGraphFile(const std::string& path) {
  if (!GraphDumpCheck::enabled) return true;
  std::string other = GraphDumpCheck::storedPrefix + path;
  switch (compareFiles(path, other)) {
    case 3:
      printf("No diff for graph file %s and %s\n", path.c_str(), other.c_str());
      return true;
    case 0:
      throw GraphDumpMismatch("Cannot open file " + path);
    case 1:
      throw GraphDumpMismatch("Cannot open file " + other);
    default:
      throw GraphDumpMismatch("Have diff between " + path + " and " + other);
  }
}
