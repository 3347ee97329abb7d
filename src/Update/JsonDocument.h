#pragma once

// The parsed form of a JSON text: its values as a flat run of tokens in text order, every member kept,
// duplicates included. Its inside (Impl) is for the JSON code of the updater.

#include "Update/Records.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace UpgradeJsonContext {

// Nesting limit of objects and arrays, counting the outermost.
inline constexpr int MaxDepth = 64;

class Document {
public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    struct Impl;
    const Impl& impl() const { return *d; }

private:
    std::unique_ptr<Impl> d;
    friend Document ParseUtf8(QByteArray json);
};

struct Document::Impl {
    enum class Kind : uint8_t { Null, False, True, Number, String, Key, StartObject, EndObject, StartArray, EndArray };
    struct Token {
        Kind kind;
        std::size_t offset = 0; // of the text of a Number, String or Key in text
        std::size_t length = 0;
    };
    std::vector<Token> tokens;
    QByteArray text; // the parsed UTF-8 text, its strings unescaped where they stood; numbers as written

    std::string_view TextOf(const Token& token) const {
        return std::string_view(text.constData() + token.offset, token.length);
    }
};

// Throws JsonError on text that breaks the syntax rules.
Document Parse(const QString& json);
// The same for a UTF-8 text, which the document takes over and parses where it stands: a large answer is then
// held once.
Document ParseUtf8(QByteArray json);

} // namespace UpgradeJsonContext
