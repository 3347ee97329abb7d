#include "Assets/AssetsInfo.h"

namespace Assets {

QStringList InterFonts() {
    return {QStringLiteral(":/Quorvel/fonts/Inter-Regular.otf"), QStringLiteral(":/Quorvel/fonts/Inter-Bold.otf")};
}

} // namespace Assets
