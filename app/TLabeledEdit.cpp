/*
 * Keeps a separate label widget in step with its edit: moved by setBounds, resized with its text,
 * enabled and disabled together.
 */
#include "TLabeledEdit.h"

#include <QEvent>

TLabeledEdit::TLabeledEdit(QWidget* parent) : QLineEdit(parent), label_(new QLabel(parent)) {
    label_->setBuddy(this);
}

// The parent may have deleted the label already; the QPointer is then null and the delete does
// nothing.
TLabeledEdit::~TLabeledEdit() { delete label_.data(); }

void TLabeledEdit::setLabelText(const QString& text) {
    label_->setText(text);
    label_->adjustSize();
    placeLabel();
}

void TLabeledEdit::setBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
    placeLabel();
}

void TLabeledEdit::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange && label_) label_->setEnabled(isEnabled());
    QLineEdit::changeEvent(event);
}

void TLabeledEdit::placeLabel() {
    if (!label_) return;
    label_->adjustSize();
    // With the edit at y = 40 and a label 15 high, the label's top is 22.
    label_->move(x(), y() - 3 - label_->height());
}
