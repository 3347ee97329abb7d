#pragma once

// Lets a benchmark measure, on any processor, what one without SHA extensions gets: OpenSSL with the SHA bit
// of its processor check masked, and our key derivation on the path it takes there.

// The OPENSSL_ia32cap value that masks the SHA bit.
inline constexpr char OpenSslWithoutSha[] = ":~0x20000000";

// OpenSSL reads OPENSSL_ia32cap once, when libcrypto is loaded, before main: so this executes the program
// again with the variable set, from the start, and returns only in that second process, after checking
// that OpenSSL took the mask and with our own SHA extensions path off. Exits on failure.
void RunWithoutShaExtensions(char** argv);
