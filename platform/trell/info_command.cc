// trell info: the module's identity values.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// Reads the four bytes from the highest down, with `?` for any outside printable ASCII, so that a
// code cannot send control characters to the terminal: 0x41420A43 gives "AB?C".
std::string code_text(uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

std::string version_text(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

}  // namespace

void complain(const std::string& message) {
    trelllog::host_line(trelllog::Priority::Error, "trell: " + message);
}

CLI::App* setup_info(CLI::App& app, CommandRun& run) {
    auto* info = app.add_subcommand("info", "show the module's identity");
    info->fallthrough();
    // A `code` of 0 or more from prepare is already the exit code and ends the command; a negative
    // one means the module can be used.
    run.bind(info, [&run]() -> int {
        Module module;
        const int code = run.prepare(false, &module);
        return code >= 0 ? code : run_info(module);
    });
    return info;
}

int run_info(const Module& m) {
    // The temporary string from code_text lives until printf returns, so its c_str() stays valid
    // for the call.
    std::printf("ProductId:          0x%08X (%s)\n", m.ProductId(),
                code_text(m.ProductId()).c_str());
    std::printf("ProductVersion:     %s\n", version_text(m.ProductVersion()).c_str());
    std::printf("FeatureVersion:     %s\n", version_text(m.FeatureVersion()).c_str());
    std::printf("FeatureId:          0x%08X (%s)\n", m.FeatureId(),
                code_text(m.FeatureId()).c_str());
    std::printf("FeatureName:        %s\n", m.FeatureName());
    std::printf("ModInfo:            %s\n", m.ModInfo());
    std::printf("FeatureDescription: %s\n", m.FeatureDescription());
    return kExitOk;
}

}  // namespace trell
