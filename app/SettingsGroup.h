#pragma once

#include <QList>
#include <QWidget>

#include "SettingsFile.h"

namespace velmora {

// The settings of GroupBox1: the component name and text of each child whose class is
// exactly TLabeledEdit (a derived class is not), in the order they were put into the group.
QList<SettingValue> groupSettings(const QWidget* group);

// Sets the text of the first such child of that name; nothing when there is none.
void applyGroupSetting(QWidget* group, const SettingValue& setting);

}  // namespace velmora
