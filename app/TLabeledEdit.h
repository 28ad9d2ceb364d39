#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

// An edit with its caption above it. The label lives in the edit's parent (not in the
// edit) and has the edit as its buddy, so screen readers announce the edit by its label.
class TLabeledEdit : public QLineEdit {
    Q_OBJECT
  public:
    explicit TLabeledEdit(QWidget* parent);
    ~TLabeledEdit() override;

    QLabel* EditLabel() const { return label_; }
    void setLabelText(const QString& text);
    // Places the edit; the label follows, left edges aligned, 3 pixels above.
    void setBounds(int left, int top, int width, int height);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void placeLabel();
    QPointer<QLabel> label_;
};
