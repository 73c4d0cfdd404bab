#pragma once
// What the three web windows share: a fixed dialog frame that stays on top
// and keeps out of the task bar, centring, and the hint balloon (the
// program's one balloon component).
#include "platform/ui/hintballoon.h"

#include <QLabel>
#include <QString>
#include <QWidget>

// Fixed client size, dialog frame, on top of other windows, no task bar entry.
void SetUpWebDialog(QWidget& form, int clientWidth, int clientHeight);
// Centres the window on the screen it is on.
void CenterOnScreen(QWidget& form);
// Makes the window the active one and gives it the focus.
void TakeFocus(QWidget& form);
