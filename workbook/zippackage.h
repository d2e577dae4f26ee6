// The zip package of an Office Open XML file: its parts read into memory in
// archive order, and a package written back from parts. The one adapter of libzip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/sysutils.h"

ORV_DECLARE_EXCEPTION(EWorkbookError, Exception);

struct TZipPart {
    std::string Name;
    std::string Data;
};

// Raises EWorkbookError naming the package or part at fault. A part larger
// than the limit (uncompressed) is refused rather than read.
std::vector<TZipPart> ReadZipPackage(std::string_view bytes, size_t maxTotalSize = 512u << 20);
std::string WriteZipPackage(const std::vector<TZipPart>& parts);
