// Commits one fault on purpose, so the sanitizer build can show that its sanitizers still report.
//   sanitizers_fire_probe heap     writes one element past a heap array
//   sanitizers_fire_probe signed   adds one to the largest int
#include <climits>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view fault = argc > 1 ? argv[1] : "";
  // The sizes and operands come from the command line, so no optimiser can see the fault coming.
  const int extra = argc - 1;
  if (fault == "heap") {
    int* items = new int[static_cast<std::size_t>(extra) * 4];
    items[extra * 4] = 1;
    std::printf("%d\n", items[0]);
    delete[] items;
    return 0;
  }
  if (fault == "signed") {
    volatile int largest = INT_MAX;
    const int sum = largest + extra;
    std::printf("%d\n", sum);
    return 0;
  }
  std::fprintf(stderr, "usage: sanitizers_fire_probe heap|signed\n");
  return 2;
}
