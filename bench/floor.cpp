// The floor of a start-up for bench/startup.sh: a C++ program that prints
// one line and does nothing else, linked with the C++ library as shfw is.
#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    const std::string line = std::string("floor") + (argc > 1 ? argv[1] : "");
    return std::puts(line.c_str()) < 0 ? 1 : 0;
}
