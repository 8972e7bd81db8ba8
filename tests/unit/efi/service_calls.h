// The firmware calls a test made since a mark, without the console output
// that messages interleave with them.
#pragma once

#include <vector>

#include "fake_firmware.h"

inline std::vector<fake::Service> services_without_console(const fake::FakeFirmware &fw, size_t mark = 0)
{
    std::vector<fake::Service> out;
    for (fake::Service s : fw.services_since(mark)) {
        if (fake::service_kind(s) != fake::ServiceKind::ConsoleOutput)
            out.push_back(s);
    }
    return out;
}
