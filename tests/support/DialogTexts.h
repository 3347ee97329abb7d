#pragma once

// Messages that a dialog must show whole: a package address signed the way object stores sign them, and a
// text longer than any screen is tall.

#include <string>

// The text of a failed check for an address that is not absolute.
inline const std::string NotAbsolutePrefix = "页面包地址不是有效的绝对地址: ";

// "/upload/web/...zip?Expires=...&OSSAccessKeyId=...&Signature=<144 characters>&response-content-disposition=
// attachment": the signature is one run without a break opportunity.
inline std::string SignedPackageAddress() {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string signature;
    for (size_t i = 0; signature.size() < 144; ++i)
        signature += i % 11 == 10 ? std::string("%2B") : std::string(1, alphabet[i * 7 % alphabet.size()]);
    signature.resize(144);
    return "/upload/web/20240315/pages-2.3.1.zip?Expires=1718000000&OSSAccessKeyId=LTAI5tQ8xY3kP2mNvR7wZ9aB"
           "&Signature=" +
           signature + "&response-content-disposition=attachment";
}

// An address of characters characters, with the prefix: words of a path and long runs without a break.
inline std::string LongPackageAddress(size_t characters) {
    std::string address = "/upload/";
    for (int k = 0; address.size() < characters; ++k)
        address += k % 3 ? "segment" + std::to_string(k) + "/" : "a" + std::string(40, 'x') + "z&";
    address.resize(characters);
    return address;
}
