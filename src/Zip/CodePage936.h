#pragma once

// Code page 936 (GBK): the names of ZIP entries without the UTF-8 flag, and the text of files that declare
// GB2312 or GBK, go through this one decoder.

namespace Zip {

// The name under which Qt's converters give the code page 936 decoder.
const char* CodePage936Name();

// Whether this system has that decoder.
bool CodePage936Available();

} // namespace Zip
