#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace velmora {

// The settings file as the Save command holds it: created when missing; while it is held,
// other programs may read it, and no other Save or Load of this program gets it. Only a
// regular file or a character device (such as /dev/full or NUL) is one; opening never waits.
class SettingsFileForSave {
  public:
    // Nothing when the file cannot be opened, is in use or is something else, such as a
    // folder or a FIFO (the command's message then).
    static std::unique_ptr<SettingsFileForSave> open(const QString& path);
    ~SettingsFileForSave();

    // Makes the bytes the file's whole content: a new file beside it takes its place when
    // that keeps everything the old one had (owner, group, permissions, its only link);
    // otherwise the file is overwritten, once the content is known to fit. A device gets the
    // bytes themselves. Throws SettingsError.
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
    // What tells one state of the file's content from another without reading it.
    struct Stamp {
        qint64 size = 0;
        qint64 modified = 0;  // in the system's own units
        qint64 changed = 0;
        bool operator==(const Stamp&) const = default;
    };

    // Nothing when the file cannot be opened, is not a regular file or is being saved.
    static std::unique_ptr<SettingsFileForLoad> open(const QString& path);
    ~SettingsFileForLoad();

    // The file's size and times now. Throws SettingsError.
    Stamp stamp() const;
    // Up to size bytes from where the last read ended; 0 at the end. Throws SettingsError.
    qsizetype read(char* buffer, qsizetype size);
    // The next read starts at the beginning again. Throws SettingsError.
    void rewind();

  private:
    struct Impl;
    explicit SettingsFileForLoad(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

}  // namespace velmora
