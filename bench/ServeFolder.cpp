// Serves a folder with the local server until standard input closes; prints the address first. The
// comparison script runs it beside nginx over the same folder. An optional content key text makes it
// decipher enciphered pages as the program does.
#include "Server/LocalServer.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER [KEY]\n", argv[0]);
        return 2;
    }
    std::optional<std::string> key;
    if (argc == 3)
        key = argv[2];
    const std::string address = Program::StartLocalServer(argv[1], key);
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    Program::StopLocalServer();
    return 0;
}
