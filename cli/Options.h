#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace velmora::cli {

// A command line that cannot be run: its text is one Russian line for standard error.
class UsageError : public std::runtime_error {
  public:
    explicit UsageError(const QString& text)
        : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

  private:
    QString text_;
};

struct KnownOption {
    QStringList names;  // the first is the one the values are kept under: "--timeout", "-t"
    bool takesValue = false;
};

// A sub-command's arguments, parsed: "-x VALUE", "--name VALUE", "--name=VALUE", flags, and
// the other arguments in order ("--" ends the options). A value is the next argument
// whatever it looks like, so "-" (standard input) and "-5" arrive as written.
class Options {
  public:
    // Throws UsageError for an unknown option, a missing value, an option given twice or a
    // flag given a value.
    Options(const QList<KnownOption>& known, const QStringList& arguments);

    bool has(const QString& name) const { return values_.contains(name); }
    QString value(const QString& name, const QString& fallback = {}) const {
        return values_.value(name, fallback);
    }
    const QStringList& positional() const { return positional_; }
    // The option's value as a whole number from min to max, or `fallback` when it is not
    // given. Throws UsageError for anything else.
    qint64 number(const QString& name, qint64 min, qint64 max, qint64 fallback) const;

  private:
    QMap<QString, QString> values_;  // flags with an empty value
    QStringList positional_;
};

}  // namespace velmora::cli
