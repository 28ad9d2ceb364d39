#include "SettingsGroup.h"

#include "TLabeledEdit.h"

namespace velmora {

namespace {

TLabeledEdit* exactLabeledEdit(QObject* child) {
    if (child->metaObject() != &TLabeledEdit::staticMetaObject) return nullptr;
    return static_cast<TLabeledEdit*>(child);
}

}  // namespace

// The group's child order is the order of creation, the edits' labels in between; the
// labels are not labeled edits and give nothing.
QList<SettingValue> groupSettings(const QWidget* group) {
    QList<SettingValue> settings;
    for (QObject* child : group->children()) {
        if (const TLabeledEdit* edit = exactLabeledEdit(child))
            settings.append({edit->objectName(), edit->text()});
    }
    return settings;
}

void applyGroupSetting(QWidget* group, const SettingValue& setting) {
    for (QObject* child : group->children()) {
        TLabeledEdit* edit = exactLabeledEdit(child);
        if (edit && edit->objectName() == setting.name) {
            edit->setText(setting.value);
            return;
        }
    }
}

}  // namespace velmora
