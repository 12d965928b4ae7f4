// Unit files and desktop entries in users' homes are read by root for the autorun list. Any
// bytes must be read without a crash, and a program taken from them is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fsenum/KeyFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& value : keyfile::values(text, "Service", "ExecStart", keyfile::Format::Unit)) {
        if (const auto program = keyfile::unitCommandProgram(value); program && program->empty()) {
            std::abort();
        }
    }
    for (const auto& value :
         keyfile::values(text, "Desktop Entry", "Exec", keyfile::Format::DesktopEntry)) {
        if (const auto program = keyfile::desktopCommandProgram(value);
            program && program->empty()) {
            std::abort();
        }
    }
    return 0;
}
