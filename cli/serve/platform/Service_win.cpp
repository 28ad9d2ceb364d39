/*
 * Installs, changes and removes the Windows service that runs serve, and forms the body of that
 * service's process. install() stores a command line with serve --service and the log folder,
 * which runServeAsService() takes apart when the service manager starts the program. That process
 * uses three threads: the main one runs serve, one is lent to the control dispatcher, and Windows
 * starts one for serviceMain(). They pass the work on through phase, which moves from Waiting to
 * Serving to Served, or to NoService when there is nothing to serve. A stop command reaches
 * onControl(), which asks serve to end, and the final state is reported only after serve has
 * returned.
 */
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Options.h"
#include "Program.h"
#include "Serve.h"
#include "ShownValue.h"
#include "WindowsCommandLine.h"
#include "platform/Console.h"
#include "serve/Service.h"
#include "serve/platform/Process.h"

namespace velmora::cli {

namespace {

constexpr wchar_t kServiceName[] = L"VelmoraExporter";
// The same name for messages and the help text. Both must stay equal, or the sc commands shown to
// the user would name another service.
constexpr char kServiceNameText[] = "VelmoraExporter";
constexpr wchar_t kDisplayName[] = L"Велмора: экспортёр Prometheus для ЛМ";
constexpr wchar_t kDescription[] =
    L"Отдаёт Prometheus состояние локальных модулей магазинов (velmora-cli.exe serve).";
// The built-in low-privilege account: no password, no rights beyond a user's, the network
// as an anonymous caller (the modules need no more).
constexpr wchar_t kAccount[] = L"NT AUTHORITY\\LocalService";
// The readable form of kAccount. letServiceWrite() names the same account by its SID, so a change
// of account touches all three places.
constexpr char kAccountText[] = "NT AUTHORITY\\LocalService";
constexpr char kLogName[] = "velmora-exporter.log";
constexpr char kOldLogName[] = "velmora-exporter.old.log";
// One log and the one before it: at most twice this on disk, however long the service runs.
constexpr qint64 kLogLimitBytes = 10 * 1024 * 1024;
constexpr char kCommand[] = "service";

QString program() { return QString::fromUtf8(kProgramName); }

// The system's own words for an error, in the system's language, with its number.
QString systemMessage(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
    // here, hence the cast of a pointer to a pointer and the LocalFree.
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders in the system's text alone, as no values
    // are passed for them.
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, length).trimmed() : QString();
    if (text) LocalFree(text);
    while (message.endsWith(u'.')) message.chop(1);
    // Callers end the sentence themselves, so the system's full stop is cut first. On an English
    // system code 5 gives "Access is denied (ошибка Windows 5)"; a code without a text gives only
    // its number.
    return message.isEmpty() ? QStringLiteral("ошибка Windows %1").arg(code)
                             : QStringLiteral("%1 (ошибка Windows %2)").arg(message).arg(code);
}

QString defaultLogFolder() {
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path)))
        folder = QString::fromWCharArray(path);
    // The buffer is to be freed whether or not the call succeeded; a null pointer is allowed here.
    CoTaskMemFree(path);
    if (folder.isEmpty())
        folder = qEnvironmentVariable("ProgramData", QStringLiteral("C:\\ProgramData"));
    // With the usual system folder this gives C:\ProgramData\Velmora\logs.
    return QDir::toNativeSeparators(folder + QStringLiteral("/Velmora/logs"));
}

// Owns one service manager handle and closes it once, which is why it cannot be copied. Assigning
// to the handle member does not close the former value, so do that only while it is null.
struct Handle {
    SC_HANDLE handle = nullptr;
    explicit Handle(SC_HANDLE h) : handle(h) {}
    ~Handle() {
        if (handle) CloseServiceHandle(handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return handle != nullptr; }
};

// ---- The log ---------------------------------------------------------------------------

// serve's lines with the time of each, in UTF-8 with a byte-order mark (Notepad and
// PowerShell 5.1's Get-Content read it right); past its limit the log becomes the old one.
class LogFile {
  public:
    explicit LogFile(const QString& folder)
        : path_(QDir(folder).filePath(QString::fromUtf8(kLogName))),
          oldPath_(QDir(folder).filePath(QString::fromUtf8(kOldLogName))) {}
    ~LogFile() { close(); }

    bool open() {
        // Append access without general write access puts each write at the end of the file.
        // Sharing lets others read, rename or delete the log while the service holds it open, and
        // FILE_READ_ATTRIBUTES is there for the size query below.
        file_ = CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path_).utf16()),
                            FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) return false;
        LARGE_INTEGER size{};
        GetFileSizeEx(file_, &size);
        size_ = size.QuadPart;
        // Only an empty file gets the byte-order mark, so reopening a log after a restart puts
        // none in its middle. If the mark cannot be written, open() fails as a whole.
        if (size_ == 0) return put(QByteArray("\xEF\xBB\xBF"));
        return true;
    }

    bool write(const QString& text) {
        QString stamped;
        // A line may come in several pieces. "a" and then "b\n" give one time stamp before the a
        // and none before the b, because atLineStart_ outlives the call.
        for (const QChar c : text) {
            if (atLineStart_) stamped += QDateTime::currentDateTime().toString(Qt::ISODate) + u' ';
            stamped += c;
            atLineStart_ = c == u'\n';
        }
        QByteArray bytes = stamped.toUtf8();
        bytes.replace("\n", "\r\n");
        // atLineStart_ now tells of the text just stamped: one that does not end its line never
        // starts a rotation, even past the limit. With 10485700 bytes in the log, a full line of
        // 100 would make 10485800, more than 10485760, so the log is rotated first and the line
        // opens the new one.
        if (size_ + bytes.size() > kLogLimitBytes && atLineStart_) rotate();
        return put(bytes);
    }

    const QString& path() const { return path_; }

  private:
    void close() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        // Marks the file as closed, so that the destructor after a rotation that could not reopen
        // it does not close the handle twice.
        file_ = INVALID_HANDLE_VALUE;
    }

    // A reader that holds the old log without sharing its deletion keeps it: the log then
    // goes on growing until the next try.
    void rotate() {
        // An open handle would follow the file to its new name, and later lines would go on into
        // the old log.
        close();
        MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path_).utf16()),
                    reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(oldPath_).utf16()),
                    MOVEFILE_REPLACE_EXISTING);
        // Takes size_ afresh from the file: 3 bytes for a new log with its mark, or the full size
        // when the move failed, so that a later full line tries the rotation again.
        open();
    }

    // False for a log that is not open, a failed write or a short one; size_ grows only by
    // complete writes.
    bool put(const QByteArray& bytes) {
        DWORD written = 0;
        if (file_ == INVALID_HANDLE_VALUE ||
            !WriteFile(file_, bytes.constData(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) ||
            written != static_cast<DWORD>(bytes.size()))
            return false;
        size_ += written;
        return true;
    }

    QString path_, oldPath_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    qint64 size_ = 0;
    bool atLineStart_ = true;
};

// ---- The service's process -------------------------------------------------------------

std::mutex statusLock;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// Kept between reports, because the checkpoint counts on from the one before.
SERVICE_STATUS status{};
// Set before the dispatcher thread starts, and only read after that.
QStringList serveArguments;
// Points to a local of runServeAsService(), which clears it before the log goes.
LogFile* serviceLog = nullptr;
// Written on the main thread before the move to Served and read by report() only for
// SERVICE_STOPPED, so the handover's lock puts the write before the read.
int serveCode = 0;

// Called from the main thread, the thread of serviceMain() and the one that runs onControl(), so
// the lock covers both the shared status and its delivery.
void report(DWORD state, std::chrono::milliseconds wait = {}) {
    std::lock_guard guard(statusLock);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop and shutdown are accepted only while running, so during the start the manager sends
    // neither to onControl().
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWaitHint = static_cast<DWORD>(wait.count());
    // The manager reads a growing checkpoint as progress in a pending state. A usual life gives 1
    // for the start, 0 while running, 1 for the stop and 0 once stopped.
    status.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : status.dwCheckPoint + 1;
    // serve's own exit code goes in the service-specific field, which Windows reads only when the
    // general code is ERROR_SERVICE_SPECIFIC_ERROR. A serveCode of 1 thus shows as error 1066 with
    // the specific code 1.
    if (state == SERVICE_STOPPED && serveCode != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(serveCode);
    }
    if (statusHandle) SetServiceStatus(statusHandle, &status);
}

// Runs on the dispatcher's thread, so it only starts the stop and returns; serviceMain() reports
// the end.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            writeText(Stream::Err, control == SERVICE_CONTROL_STOP
                                       ? QStringLiteral("служба: получена команда остановки\n")
                                       : QStringLiteral("служба: Windows завершает работу\n"));
            // The probes under way are cancelled, not waited for: a few seconds at most.
            report(SERVICE_STOP_PENDING, std::chrono::seconds(15));
            // Must follow the report: once asked, serve may end and SERVICE_STOPPED be reported,
            // and a pending state sent after that would overwrite it.
            serve::askToStop();
            return NO_ERROR;
        // The manager already holds the last status reported, so there is nothing to add.
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// serve runs on the main thread, where the Qt application is: a Qt object made on the thread
// Windows starts for ServiceMain would adopt that thread, with a watcher thread of Qt's own,
// and Wine then takes half a minute to end the stopped process. ServiceMain hands over and
// waits; the control dispatcher has a thread of its own.
enum class Phase { Waiting, Serving, Served, NoService };
// Guards phase. The main thread and serviceMain() both wait on handover, each for its own value of
// phase.
std::mutex handoverLock;
std::condition_variable handover;
Phase phase = Phase::Waiting;
// Written before the move to Serving and read on the main thread after it, so it needs no lock of
// its own.
QString serviceName;

void moveTo(Phase next) {
    {
        // Changing phase under the lock keeps a waiter from missing the notice between its test
        // and its sleep.
        std::lock_guard guard(handoverLock);
        phase = next;
    }
    handover.notify_all();
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
    const wchar_t* name = argc > 0 && argv[0] ? argv[0] : kServiceName;
    statusHandle = RegisterServiceCtrlHandlerExW(name, onControl, nullptr);
    // Without a control handler no status can be reported, so the main thread is released without
    // serving.
    if (!statusHandle) return moveTo(Phase::NoService);
    // Reading the lists of modules and binding the address: a few seconds at most.
    report(SERVICE_START_PENDING, std::chrono::seconds(30));
    serviceName = QString::fromWCharArray(name);
    moveTo(Phase::Serving);
    {
        // Returning early would not stop serve, but this thread has to stay to report the end
        // after the last log line is written.
        std::unique_lock lock(handoverLock);
        handover.wait(lock, [] { return phase == Phase::Served; });
    }
    // The last service of the process is now stopped, so the dispatcher call returns and the join
    // in runServeAsService() can finish.
    report(SERVICE_STOPPED);
}

void serveForService() {
    // Registered before runServe(), since the notice comes from inside it. Until then the manager
    // sees a pending start, so a serve that fails earlier is never shown as running.
    serve::onServing([] { report(SERVICE_RUNNING); });
    writeText(Stream::Err, QStringLiteral("служба %1 запускается: %2 serve %3\n")
                               .arg(serviceName, program(), serveArguments.join(u' ')));
    // Blocks until serve ends, by a stop command or by its own failure; the code reaches the
    // manager through report().
    serveCode = runServe(serveArguments);
    writeText(
        Stream::Err,
        serveCode == 0
            ? QStringLiteral("служба остановлена\n")
            : QStringLiteral("служба остановлена с кодом %1: не запустилась\n").arg(serveCode));
}

// ---- Install and uninstall -------------------------------------------------------------

// The service may write its log there, and nowhere else that a user does not already let it.
bool letServiceWrite(const QString& folder, QString* error) {
    PSID localService = nullptr;
    // The SID of LocalService is the same on every Windows, while the account's name may be
    // translated.
    if (!ConvertStringSidToSidW(L"S-1-5-19", &localService)) {
        *error = systemMessage(GetLastError());
        return false;
    }
    EXPLICIT_ACCESSW access{};
    // DELETE is needed besides reading and writing, because renaming the full log in rotate()
    // requires it.
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
    access.grfAccessMode = GRANT_ACCESS;
    // Files and subfolders made here later get the same rights, among them the new log after each
    // rotation.
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(localService);
    std::wstring path = QDir::toNativeSeparators(folder).toStdWString();
    PACL old = nullptr, updated = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // old points into descriptor, so only descriptor is freed below, never old itself.
    DWORD result = GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &old, nullptr, &descriptor);
    // Builds a new list from the folder's present entries and this one, so the rights others
    // already have there stay. Each step runs only if the one before succeeded, and result keeps
    // the first error.
    if (result == ERROR_SUCCESS) result = SetEntriesInAclW(1, &access, old, &updated);
    if (result == ERROR_SUCCESS)
        result = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, updated, nullptr);
    if (updated) LocalFree(updated);
    if (descriptor) LocalFree(descriptor);
    LocalFree(localService);
    if (result != ERROR_SUCCESS) *error = systemMessage(result);
    return result == ERROR_SUCCESS;
}

// Writes the setting straight to the registry, for install() when the manager does not know the
// request. By then the service exists.
bool markDelayedStart() {
    const std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
    const DWORD one = 1;
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DelayedAutostart", REG_DWORD, &one,
                           sizeof one) == ERROR_SUCCESS;
}

// Prints the reason and returns the exit code, so a caller can end with it in one statement.
// GetLastError() in a caller's argument is read before anything is printed, so it still belongs to
// the call that failed.
int refused(const QString& text) {
    writeText(Stream::Err, QStringLiteral("%1 service: %2\n").arg(program(), text));
    return kServiceRefused;
}

// Lack of rights is the likely case for a user who forgot to start an administrator's console, so
// it gets advice instead of the system's text.
QString managerRefusal(DWORD code) {
    if (code == ERROR_ACCESS_DENIED)
        return QStringLiteral(
            "нет прав: службы устанавливает и удаляет администратор "
            "(командная строка «от имени администратора»).");
    return QStringLiteral("диспетчер служб отказал: %1.").arg(systemMessage(code));
}

QString helpText() {
    // One arg() call fills all six markers in a single pass, so a percent sign in the log folder's
    // path is not taken for another marker. The 10 МБ in the text is written by hand and has to
    // follow kLogLimitBytes.
    return QStringLiteral(
               "Использование: %1 service install [--log-folder ПАПКА] [КЛЮЧИ serve]\n"
               "               %1 service uninstall\n"
               "Экспортёр Prometheus (%1 serve) как служба Windows «%2».\n"
               "\n"
               "  install    создаёт службу или меняет её ключи: автоматический отложенный\n"
               "             запуск, учётная запись %3, перезапуск после сбоя;\n"
               "             ключи serve (--listen, --targets, --allow-targets, --timeout,\n"
               "             --max-probes, --verbose) проверяются сразу, пути к файлам\n"
               "             становятся полными. Запуск: sc start %2\n"
               "  uninstall  останавливает и удаляет службу (журналы остаются)\n"
               "\n"
               "  --log-folder ПАПКА  журнал службы: ПАПКА\\%4 (по умолчанию\n"
               "             %5); больше 10 МБ — прежний переименовывается\n"
               "             в %6. Службе даётся право писать в эту папку\n"
               "\n"
               "Нужны права администратора. Останавливают службу sc stop %2, оснастка\n"
               "«Службы» и завершение работы Windows: опросы ЛМ прерываются, адрес\n"
               "освобождается. Диспетчер служб запускает %1 serve --service …;\n"
               "вручную так не запускают.\n"
               "Код выхода 0 — готово; 1 — Windows отказала (права, служба удаляется);\n"
               "3 — ошибка в командной строке, ничего не изменено.\n")
        .arg(program(), QString::fromUtf8(kServiceNameText), QString::fromUtf8(kAccountText),
             QString::fromUtf8(kLogName), defaultLogFolder(), QString::fromUtf8(kOldLogName));
}

// Checks the whole command line before it touches the system, so a usage error changes nothing.
// Then come the folder and its rights, then the service, which is created or, if it is there
// already, changed.
int install(QStringList arguments) {
    QString folder = defaultLogFolder();
    QStringList serve;
    try {
        // --log-folder is the service's; the rest is serve's, checked as serve checks it.
        for (qsizetype i = 0; i < arguments.size(); ++i) {
            const QString& argument = arguments[i];
            if (argument == QLatin1String("--log-folder") ||
                argument.startsWith(QLatin1String("--log-folder="))) {
                // Both forms are taken, --log-folder=X and --log-folder X. The value starts after
                // the first equals sign, so --log-folder=D:\a=b gives D:\a=b.
                const bool inline_ = argument.contains(u'=');
                if (!inline_ && i + 1 >= arguments.size())
                    throw UsageError(QStringLiteral("--log-folder: не указана папка."));
                // The separate form also steps i past the value, so that it is not handed on to
                // serve.
                folder = inline_ ? argument.mid(argument.indexOf(u'=') + 1) : arguments[++i];
                if (folder.isEmpty())
                    throw UsageError(QStringLiteral("--log-folder: не указана папка."));
                continue;
            }
            serve << argument;
        }
        serve = checkedServeArguments(serve);
    } catch (const UsageError& e) {
        return usageError(kCommand, e.text());
    }
    // A service does not start in the folder where the user typed the command, so a relative path
    // would lead elsewhere.
    folder = QDir::toNativeSeparators(QFileInfo(folder).absoluteFilePath());
    // runServeAsService() looks for --log-folder only in the first place after --service, so this
    // order must stay.
    const QStringList commandLine =
        QStringList{QDir::toNativeSeparators(QCoreApplication::applicationFilePath()),
                    QStringLiteral("serve"), QStringLiteral("--service"),
                    QStringLiteral("--log-folder"), folder} +
        serve;
    const std::wstring binary = windowsCommandLine(commandLine).toStdWString();

    Handle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return refused(managerRefusal(GetLastError()));
    // The folder must exist before its access list can be read, and both are done before the
    // service is created, so that a failure here leaves no new service behind.
    if (!QDir().mkpath(folder))
        return refused(
            QStringLiteral("не удалось создать папку журнала %1.").arg(shownValue(folder)));
    QString error;
    if (!letServiceWrite(folder, &error))
        return refused(QStringLiteral("не удалось дать службе право писать в %1: %2.")
                           .arg(shownValue(folder), error));

    bool updated = false;
    // A lambda because the creation is tried again below with the same arguments.
    const auto create = [&] {
        return CreateServiceW(manager.handle, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              binary.c_str(), nullptr, nullptr, nullptr, kAccount, L"");
    };
    Handle service(create());
    // Just uninstalled (a script's uninstall, then install): the old one goes once the last
    // handle to it closes, which takes a moment.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries again every 250 ms, about 40 times in the 10 seconds. GetLastError() has to be that of
    // the latest create(), so put no other system call between them.
    while (!service && GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // The former value is null whenever the loop runs, so no handle is lost.
        service.handle = create();
    }
    // An existing service is changed in place, which lets install be repeated with new keys. A
    // running one keeps its old command line until it is restarted.
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        service.handle = OpenServiceW(manager.handle, kServiceName, SERVICE_ALL_ACCESS);
        if (!service) return refused(managerRefusal(GetLastError()));
        if (!ChangeServiceConfigW(service.handle, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                  kAccount, L"", kDisplayName))
            return refused(managerRefusal(GetLastError()));
        updated = true;
    }
    // Reached when the wait ran out or the creation failed for another reason. The code is read
    // first, before other calls can change it.
    if (!service) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_MARKED_FOR_DELETE)
            return refused(QStringLiteral("служба %1 ещё удаляется: закройте оснастку «Службы» и "
                                          "повторите.")
                               .arg(QString::fromUtf8(kServiceNameText)));
        return refused(managerRefusal(code));
    }

    // From here on the service exists. A refusal below leaves it in place, and another install
    // then takes the path that changes it. These settings are written for a new and for a changed
    // service alike.
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    // Restarted a minute after a failure, three times a day at most.
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 60'000}, {SC_ACTION_RESTART, 60'000}, {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW failure{};
    // In seconds: after a day without a failure Windows counts from zero again. It counts as a
    // failure a process that ends without having reported SERVICE_STOPPED.
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &description))
        return refused(managerRefusal(GetLastError()));
    if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
        // Kept before markDelayedStart(), whose own calls may change the last error; a refusal
        // should name the first one.
        const DWORD code = GetLastError();
        // A service manager that knows no such level (Wine's) still starts by the value
        // Windows keeps it in.
        if (code != ERROR_INVALID_LEVEL || !markDelayedStart())
            return refused(managerRefusal(code));
    }
    if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return refused(managerRefusal(GetLastError()));

    writeText(Stream::Out,
              QStringLiteral("Служба %1 %2: %3 serve %4\n"
                             "Запуск автоматический (отложенный), учётная запись %5.\n"
                             "Журнал: %6\n"
                             "%7\n")
                  .arg(QString::fromUtf8(kServiceNameText),
                       updated ? QStringLiteral("изменена") : QStringLiteral("установлена"),
                       program(), serve.join(u' '), QString::fromUtf8(kAccountText),
                       QDir(folder).filePath(QString::fromUtf8(kLogName)).replace(u'/', u'\\'),
                       updated ? QStringLiteral("Новые ключи действуют после перезапуска: sc stop "
                                                "%1, затем sc start %1")
                                     .arg(QString::fromUtf8(kServiceNameText))
                               : QStringLiteral("Запустить сейчас: sc start %1")
                                     .arg(QString::fromUtf8(kServiceNameText))));
    return 0;
}

int uninstall() {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return refused(managerRefusal(GetLastError()));
    // Asks only for the rights used below: to stop, to query and to delete.
    Handle service(
        OpenServiceW(manager.handle, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        // A service that is not there counts as success, so a script may run uninstall twice.
        const DWORD code = GetLastError();
        if (code != ERROR_SERVICE_DOES_NOT_EXIST) return refused(managerRefusal(code));
        writeText(Stream::Out, QStringLiteral("Службы %1 нет: удалять нечего.\n")
                                   .arg(QString::fromUtf8(kServiceNameText)));
        return 0;
    }
    SERVICE_STATUS state{};
    if (QueryServiceStatus(service.handle, &state) && state.dwCurrentState != SERVICE_STOPPED) {
        // The result is not tested, since the loop below watches the state itself and has its own
        // time limit.
        ControlService(service.handle, SERVICE_CONTROL_STOP, &state);
        // serve stops within seconds; the deletion waits for it no longer than this.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (QueryServiceStatus(service.handle, &state) &&
               state.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Windows only marks the service here; it goes once it has stopped and the last handle to it
    // is closed. One that is already marked is therefore no error.
    if (!DeleteService(service.handle) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return refused(managerRefusal(GetLastError()));
    writeText(Stream::Out,
              state.dwCurrentState == SERVICE_STOPPED
                  ? QStringLiteral("Служба %1 остановлена и удалена; журналы остались.\n")
                        .arg(QString::fromUtf8(kServiceNameText))
                  : QStringLiteral("Служба %1 удалена; она ещё останавливается и исчезнет, "
                                   "когда остановится.\n")
                        .arg(QString::fromUtf8(kServiceNameText)));
    return 0;
}

}  // namespace

int runService(const QStringList& arguments) {
    // value() gives an empty string for an empty list, which leads to the message about a missing
    // action below.
    const QString sub = arguments.value(0);
    // --help counts in any place, so "service install --help" prints the help and installs
    // nothing; -h counts only as the first argument.
    if (sub == QLatin1String("--help") || sub == QLatin1String("-h") ||
        (arguments.size() > 1 && (arguments.contains(QLatin1String("--help")))))
        return printHelp(helpText());
    if (sub == QLatin1String("install")) return install(arguments.mid(1));
    if (sub == QLatin1String("uninstall")) {
        // uninstall takes no arguments, so an extra one is refused before anything is stopped or
        // deleted. The message quotes at most 64 characters of it.
        if (arguments.size() > 1)
            return usageError(
                kCommand,
                QStringLiteral("лишний аргумент «%1».").arg(shownValue(arguments[1].left(64))));
        return uninstall();
    }
    if (sub.isEmpty())
        return usageError(kCommand, QStringLiteral("не указано действие: install или uninstall."));
    return usageError(kCommand, QStringLiteral("неизвестное действие «%1»: install или uninstall.")
                                    .arg(shownValue(sub.left(64))));
}

int runServeAsService(const QStringList& arguments) {
    QStringList rest = arguments;
    QString folder = defaultLogFolder();
    // The counterpart of the command line install() writes. For --log-folder D:\logs --verbose the
    // folder is D:\logs and serve gets --verbose; without the key in first place everything goes
    // to serve.
    if (rest.size() >= 2 && rest[0] == QLatin1String("--log-folder")) {
        folder = rest[1];
        rest = rest.mid(2);
    }
    serveArguments = rest;
    LogFile log(folder);
    // Without its log serve does not start (a log nobody can read would never tell what goes
    // wrong): the service stops with code 1, and the Event Log says why.
    if (log.open()) {
        serviceLog = &log;
        // From here on what writeText() prints goes to the log, and the sink's result tells
        // whether it was written.
        sendOutputTo([](const QString& text) { return serviceLog->write(text); });
    } else {
        // Read at once, before building the message makes other calls that could replace it.
        const DWORD code = GetLastError();
        const std::wstring text =
            QStringLiteral("velmora-cli.exe serve --service: не удалось открыть журнал %1: %2.")
                .arg(QDir::toNativeSeparators(log.path()), systemMessage(code))
                .toStdWString();
        if (HANDLE source = RegisterEventSourceW(nullptr, kServiceName)) {
            const wchar_t* strings[] = {text.c_str()};
            ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
            DeregisterEventSource(source);
        }
    }
    // The dispatcher is started even when the log could not be opened, so that the service manager
    // hears of the end by a status instead of waiting for a process that never answers.
    DWORD dispatchError = 0;
    std::thread dispatcher([&dispatchError] {
        SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), serviceMain},
                                        {nullptr, nullptr}};
        // Blocks for the whole life of the service. It fails at once when the program was started
        // from a console and not by the service manager.
        if (!StartServiceCtrlDispatcherW(table)) dispatchError = GetLastError();
        std::lock_guard guard(handoverLock);
        // Only a phase still at Waiting is changed: serviceMain() never ran, and the main thread
        // would otherwise wait for ever. After a normal run it is Served and stays so.
        if (phase == Phase::Waiting) phase = Phase::NoService;
        handover.notify_all();
    });
    Phase next;
    {
        std::unique_lock lock(handoverLock);
        handover.wait(lock, [] { return phase != Phase::Waiting; });
        next = phase;
    }
    if (next == Phase::Serving) {
        serveForService();
        // Lets serviceMain() report the stop, so it comes after the last line serve writes.
        moveTo(Phase::Served);
    }
    // The thread writes to the local dispatchError, so it must end before this function does.
    // After the join the value can be read without a lock.
    dispatcher.join();
    if (dispatchError) {
        const DWORD code = dispatchError;
        // The messages below are for the person at the console, so they must not go to the log.
        // The sink is removed before serviceLog is cleared, because it goes through that pointer.
        sendOutputTo({});
        serviceLog = nullptr;
        if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            return usageError("serve", QStringLiteral("--service: так %1 запускает диспетчер служб "
                                                      "Windows; службу устанавливает %1 service "
                                                      "install, а из консоли serve запускают без "
                                                      "--service.")
                                           .arg(program()));
        writeText(Stream::Err,
                  QStringLiteral("%1 serve --service: %2.\n").arg(program(), systemMessage(code)));
        return kServeCannotStart;
    }
    // The log is a local and closes on return, so the sink that writes to it must go first.
    sendOutputTo({});
    serviceLog = nullptr;
    return serveCode;
}

}  // namespace velmora::cli
