#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace velmora {

// The settings file as the Save command holds it: created when missing; while it is held,
// other programs may read it, and no other Save or Load of this program gets it.
class SettingsFileForSave {
  public:
    // Nothing when the file cannot be opened or is in use (the command's message then).
    static std::unique_ptr<SettingsFileForSave> open(const QString& path);
    ~SettingsFileForSave();

    // Makes the bytes the file's whole content. Throws SettingsError.
    void replaceContent(const QByteArray& content);

  private:
    struct Impl;
    explicit SettingsFileForSave(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

// The settings file as the Load command reads it: only an existing regular file (a folder,
// a FIFO or a device never is one); while it is read, others may read it but no Save of
// this program writes it.
class SettingsFileForLoad {
  public:
    // Nothing when the file cannot be opened, is not a regular file or is being saved.
    static std::unique_ptr<SettingsFileForLoad> open(const QString& path);
    ~SettingsFileForLoad();

    // The file's size when it was opened.
    qint64 size() const;
    // Up to size bytes from where the last read ended; 0 at the end. Throws SettingsError.
    qsizetype read(char* buffer, qsizetype size);

  private:
    struct Impl;
    explicit SettingsFileForLoad(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

}  // namespace velmora
