#pragma once

#include <QApplication>

namespace velmora {

// The application object: catches an exception that leaves any event handler and shows it
// through the default error display, so the program goes on running.
class VelmoraApplication : public QApplication {
  public:
    VelmoraApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace velmora
