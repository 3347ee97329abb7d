/*
 * Picks an entry's cipher: strong encryption throws, the WinZip AES method is checked before the
 * encrypted flag, other encrypted entries get PKWARE, and plain ones none.
 */
#include "Zip/Decipher.h"

#include "Zip/Records.h"

namespace Zip {

std::unique_ptr<Decipher> OpenDecipher(const CentralEntry& entry, const LocalHeader& local, ReadBuffers& buffers) {
    if ((entry.flags & StrongEncryptionFlag) != 0)
        throw std::runtime_error("不支持的加密方式 (PKWARE 强加密)");
    if (entry.method == MethodWinZipAes)
        return OpenWinZipAes(entry, local, buffers);
    if (entry.IsEncrypted())
        return OpenPkware(entry, local);
    return nullptr;
}

} // namespace Zip
