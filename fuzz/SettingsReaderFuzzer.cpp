// Feeds arbitrary bytes to the settings file's reader: the line splitter, in whole and in
// small blocks, and the interpretation of every line, Base64 and decryption included.
#include <stdlib.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "DataProtection.h"
#include "SettingsFile.h"

namespace {

std::string configHome;

// A fixed key, so that seeds may hold values protected with it and the fuzzer reaches the
// path where a value is undone.
void installFixedKey() {
    char folder[] = "/tmp/velmora-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) ::abort();
    configHome = folder;
    ::setenv("XDG_CONFIG_HOME", folder, 1);
    std::filesystem::create_directories(configHome + "/velmora");
    std::filesystem::permissions(configHome + "/velmora", std::filesystem::perms::owner_all);
    const std::string key = configHome + "/velmora/protection.key";
    FILE* file = std::fopen(key.c_str(), "wb");
    if (!file) ::abort();
    for (int i = 0; i < 32; ++i) std::fputc(i, file);
    std::fclose(file);
    std::filesystem::permissions(
        key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::atexit([] { std::filesystem::remove_all(configHome); });
}

QList<QByteArray> splitLines(const uint8_t* data, size_t size, size_t block) {
    QList<QByteArray> lines;
    velmora::SettingsLineSplitter splitter([&](const QByteArray& line) { lines << line; });
    for (size_t at = 0; at < size; at += block) {
        const size_t n = size - at < block ? size - at : block;
        if (!splitter.feed(reinterpret_cast<const char*>(data) + at, static_cast<qsizetype>(n)))
            break;
    }
    splitter.finish();
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installFixedKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<QByteArray> lines = splitLines(data, size, size ? size : 1);
    // How the bytes arrive must not change the lines.
    const size_t block = size ? data[0] % 7 + 1 : 1;
    if (splitLines(data, size, block) != lines) ::abort();
    for (const QByteArray& line : lines) {
        if (line.contains('\n') || line.contains('\r') || line.contains('\x1A')) ::abort();
        const std::optional<velmora::SettingValue> setting = velmora::interpretSettingsLine(line);
        if (setting && !velmora::settingNames().contains(setting->name)) ::abort();
    }
    return 0;
}
