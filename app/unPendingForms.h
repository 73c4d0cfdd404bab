#pragma once
// The windows whose own work comes later: each is, for now, an empty form of
// its class name and caption, with what the tray window and the settings
// window call on it. Each class moves out of this unit into its own when it
// is built.
#include "app/AppForm.h"

class TfrmTeach : public TAppForm {
    Q_OBJECT
public:
    TfrmTeach();

private:
    TUnregisterFirst FUnregisterFirst{this};
};

class TfrmFolderScan : public TAppForm {
    Q_OBJECT
public:
    TfrmFolderScan();

private:
    TUnregisterFirst FUnregisterFirst{this};
};

class TfrmBuildWhiteList : public TAppForm {
    Q_OBJECT
public:
    TfrmBuildWhiteList();
    // The start button: starts the build. Nothing to build with yet.
    void bStartClick();

private:
    TUnregisterFirst FUnregisterFirst{this};
};

class TfrmMessageBrowser : public TAppForm {
    Q_OBJECT
public:
    TfrmMessageBrowser();

private:
    TUnregisterFirst FUnregisterFirst{this};
};
