/*
 * Turns a sub-command's argument list into option values and positional arguments in one
 * left-to-right pass over the table of known options. The constructor checks names, missing values
 * and repeats, and throws at the first fault, so the accessors read a finished map. A value's
 * range is checked later, when number() is asked for it.
 */
#include "Options.h"

#include <optional>

#include "Duration.h"
#include "ShownValue.h"
#include "Text.h"

namespace velmora::cli {

namespace {

// Cut before quoting, so a very long argument cannot swell the one-line message.
QString shown(const QString& argument) { return shownValue(argument.left(64)); }

}  // namespace

Options::Options(const QList<KnownOption>& known, const QStringList& arguments) {
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (optionsEnded || !argument.startsWith(u'-') || argument == QLatin1String("-")) {
            positional_ << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString name = argument;
        std::optional<QString> inlineValue;
        // Split at the first "=", so "--name=a=b" gives "--name" and "a=b". A single-dash argument
        // is looked up whole.
        if (const qsizetype eq = argument.indexOf(u'=');
            argument.startsWith(QLatin1String("--")) && eq > 0) {
            name = argument.left(eq);
            inlineValue = argument.mid(eq + 1);
        }
        const KnownOption* option = nullptr;
        for (const KnownOption& s : known)
            if (s.names.contains(name)) option = &s;
        if (!option) throw UsageError(QStringLiteral("неизвестный ключ «%1».").arg(shown(name)));
        // Values are kept under the first name, so "-t 5 --timeout 6" counts as one option given
        // twice.
        const QString& key = option->names.front();
        QString value;
        if (option->takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < arguments.size()) {
                // Moves the loop past the value, so it is not parsed again as an option.
                value = arguments[++i];
            } else {
                throw UsageError(
                    QStringLiteral("после ключа «%1» не указано значение.").arg(shown(name)));
            }
            if (values_.contains(key))
                throw UsageError(QStringLiteral("ключ «%1» указан дважды.").arg(shown(name)));
        } else if (inlineValue) {
            throw UsageError(QStringLiteral("ключ «%1» не принимает значения.").arg(shown(name)));
        }
        values_.insert(key, value);
    }
}

qint64 Options::number(const QString& name, qint64 min, qint64 max, qint64 fallback) const {
    // The fallback is returned as it is, without the range check.
    if (!has(name)) return fallback;
    const std::optional<qint64> n = parseWholeNumber(value(name), min, max);
    if (!n)
        throw UsageError(QStringLiteral("%1: «%2» — не целое число от %3 до %4.")
                             .arg(name, shown(value(name)))
                             .arg(min)
                             .arg(max));
    return *n;
}

}  // namespace velmora::cli
