#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace velmora {

// No settings file is anywhere near this size: a larger one is refused by Load, so a huge
// or endless file cannot exhaust memory or freeze the window.
inline constexpr qint64 kSettingsFileMaxBytes = 1024 * 1024;

// The names of the settings lines, as the edits of the settings group are named.
const QStringList& settingNames();
// The token and the password: kept in the file in protected form.
bool isProtectedSetting(const QString& name);
// Compares without regard to the case of ASCII letters only.
bool sameSettingName(const QString& a, const QString& b);

// One settings line as Save writes it: name, "¤", value, CR LF, in the ANSI code page. A
// character the code page lacks becomes '?'.
QByteArray settingsLine(const QString& name, const QString& value);

// Cuts a settings file into lines as its bytes arrive, handing each line on at once:
// LF or CR LF ends a line, a CR not followed by LF is dropped, the byte 0x1A ends the file.
// A line may be of any length.
class SettingsLineSplitter {
  public:
    using LineHandler = std::function<void(const QByteArray& line)>;
    explicit SettingsLineSplitter(LineHandler onLine) : onLine_(std::move(onLine)) {}

    // False once the end-of-file byte has been seen: nothing after it counts.
    bool feed(const char* data, qsizetype size);
    // Hands on the last line when the file does not end with a line end.
    void finish();

  private:
    void endLine();

    LineHandler onLine_;
    QByteArray line_;
    bool pendingCr_ = false;
    bool ended_ = false;
};

struct SettingValue {
    QString name;  // one of settingNames(), as written there
    QString value;
};

// How a settings file's bytes are read: the ANSI code page, as Save writes it, or UTF-8, as
// a Linux text editor writes the same lines.
enum class SettingsEncoding { Ansi, Utf8 };

// UTF-8 when the whole file is valid UTF-8 and holds a byte above 0x7F. A file that Save
// wrote never is: its separator byte 0xA4 always follows an ASCII letter, which UTF-8 does
// not allow, so such files read as before.
SettingsEncoding settingsEncodingOf(const QByteArray& content);

// What one line of a settings file sets: nothing for a blank or unknown line or one
// without the separator. The token and the password are undone when this user protected
// them, else taken as written.
std::optional<SettingValue> interpretSettingsLine(
    const QByteArray& line, SettingsEncoding encoding = SettingsEncoding::Ansi);

}  // namespace velmora
