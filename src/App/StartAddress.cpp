#include "App/StartAddress.h"

#include <string_view>

namespace Program {
namespace {

bool HasPrefix(const QString& text, std::u16string_view prefix) {
    if (static_cast<size_t>(text.size()) < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[static_cast<qsizetype>(i)].unicode();
        // Fold ASCII capitals only: no other character may stand for a letter of the prefix.
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

bool IsStartAddress(const QString& text) {
    return HasPrefix(text, u"http://") || HasPrefix(text, u"https://");
}

QString ChooseStartUrl(const QStringList& args, const QString& serverAddress) {
    for (const QString& a : args)
        if (IsStartAddress(a))
            return a;
    return serverAddress;
}

} // namespace Program
