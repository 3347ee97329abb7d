#pragma once

// A JSON text whose syntax has been checked. Its inside (Impl) is for the JSON code of the updater, which
// reads the values from the text itself, keeping none it does not use.

#include "Update/Records.h"

#include <QByteArray>
#include <QString>

#include <memory>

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
    // Reading takes the text over and parses it where it stands: a document is read once.
    Impl& impl() { return *d; }

private:
    std::unique_ptr<Impl> d;
    friend Document ParseUtf8(QByteArray json);
};

struct Document::Impl {
    QByteArray text; // valid UTF-8 JSON within the depth limit, or empty
};

// Throws JsonError on text that breaks the syntax rules.
Document Parse(const QString& json);
// The same for a UTF-8 text, which the document takes over: a large answer is then held once.
Document ParseUtf8(QByteArray json);

} // namespace UpgradeJsonContext
