// Serves a folder with the local server until standard input closes; prints the address first. The
// comparison script runs it beside nginx over the same folder.
#include "Server/LocalServer.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string address = Program::StartLocalServer(argv[1], std::nullopt);
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    Program::StopLocalServer();
    return 0;
}
