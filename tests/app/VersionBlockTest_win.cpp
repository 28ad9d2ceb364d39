// The version block that Explorer and Programs and Features read from velmora.exe.
// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <vector>

namespace {

TEST(VersionBlock, DescribesVelmora1002) {
    // The tests sit in tests/ beside the program.
    const QString exe =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../velmora.exe"));
    const std::wstring path = QDir::toNativeSeparators(exe).toStdWString();
    DWORD ignored = 0;
    // The size has to be asked for before the data can be read. Zero means the call failed, and
    // stopping there avoids a read into an empty buffer.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block in " << exe.toStdString();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    // The queried pointers lead into block itself, so block must stay alive and unresized while
    // they are read.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 0u);
    EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 2u);
    EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 0u);
    EXPECT_EQ(fixed->dwProductVersionLS, (0u << 16) | 2u);

    const auto text = [&](const wchar_t* name) {
        wchar_t* value = nullptr;
        UINT chars = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\041904E3\\") + name;
        if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars))
            return QStringLiteral("<missing>");
        return QString::fromWCharArray(value, chars > 0 ? static_cast<int>(chars) - 1 : 0);
    };
    EXPECT_EQ(text(L"FileDescription"), QStringLiteral("Велмора"));
    EXPECT_EQ(text(L"ProductName"), QStringLiteral("Велмора"));
    EXPECT_EQ(text(L"FileVersion"), QStringLiteral("1.0.0.2"));
    EXPECT_EQ(text(L"ProductVersion"), QStringLiteral("1.0.0.2"));
}

}  // namespace
