// The stand-in game of the wine end-to-end test: writes "started" to the file named by its first
// argument, so the test sees that the launcher started it.
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::ofstream(argv[1]) << "started\n";
  return 0;
}
