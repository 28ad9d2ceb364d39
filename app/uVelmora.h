#pragma once

#include <QEvent>
#include <QGroupBox>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>
#include <memory>

#include "Dialogs.h"
#include "HttpClient.h"
#include "QueuedInput.h"
#include "TLabeledEdit.h"
#include "WindowDialogs.h"

// The probe's outcome, handed from its worker to the window on the UI thread.
struct TAnswer {
    qint32 Code = 0;
    QString Description;
};

// The status message (window message 0x0400) as a posted Qt event; wParam as its parameter.
class WMStatusAnswerEvent : public QEvent {
  public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 0x0400);
    explicit WMStatusAnswerEvent(int wParam) : QEvent(kType), WParam(wParam) {}
    const int WParam;
};

// The one window of the program.
class TfmVelmora : public QWidget {
    Q_OBJECT
  public:
    // defaultHost: the default host text ("http://127.0.0.1:5995" in production).
    TfmVelmora(velmora::Dialogs& dialogs, const QString& defaultHost, QWidget* parent = nullptr);
    ~TfmVelmora() override;  // FormDestroy

    // Components, in their declared order; owned by the window.
    QGroupBox* GroupBox1;
    TLabeledEdit* edLMHost;
    QPushButton* btnClose;
    TLabeledEdit* edToken;
    QPushButton* btnInit;
    QPushButton* btnStatus;
    TLabeledEdit* edProfile;
    TLabeledEdit* edPassword;
    QPushButton* btnSave;
    // Shared so that a worker which outlives the window still holds a live client.
    std::shared_ptr<velmora::HttpClient> NetHTTPClient1;
    QPushButton* btnLoad;
    QTextEdit* RichEdit1;

  public slots:
    void ThreadPauseEnd();
    void ThreadGetStatusLMEnd();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private slots:
    void btnCloseClick();
    void btnStatusClick();
    void btnInitClick();
    void btnSaveClick();
    void btnLoadClick();
    void edLMHostContextPopup(const QPoint&) {}
    void edTokenContextPopup(const QPoint&) {}
    void edProfileContextPopup(const QPoint&) {}
    void edPasswordContextPopup(const QPoint&) {}

  private:
    void applyColours();
    void FormShow();
    void FormClose();
    void FormDestroy();
    void WMStatusAnswer(const WMStatusAnswerEvent& message);
    void startStatusProbe();
    bool pauseForPaint();
    // True once the close has begun, after a close that queued up during a request has run.
    bool closedMeanwhile();
    void showBusy(bool busy);
    // Runs a handler; an exception that leaves it goes to the default error display.
    template <typename F>
    void guarded(F&& handler);

    velmora::WindowDialogs dialogs_;
    const QString defaultHost_;
    bool shownOnce_ = false;
    bool closing_ = false;
    bool statusRunning_ = false;
    velmora::QueuedInput* queuedInput_ = nullptr;
};

// The global window reference: set when the program creates the window, cleared by FormDestroy.
extern TfmVelmora* fmVelmora;
// Set by ThreadPauseEnd; the Status command waits for it.
extern bool PauseEnded;
extern TAnswer Answer;
