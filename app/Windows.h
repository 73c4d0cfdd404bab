#pragma once
// The program's windows, made once at start, all hidden, in this order, and
// kept until the program ends. Every window reaches the others through this
// table; a window's handlers run only after all of them exist.
class TfrmVtFiltrum;
class TfrmMainSpam;
class TfrmPreferences;
class TfrmRejectIP;
class TfrmInboxWatch;
class TfrmTeach;
class TfrmFolderScan;
class TfrmBuildWhiteList;
class TfrmAddString;
class TfrmMessageBrowser;
class TfrmProductUpdate;
class WebHost;

struct TWindows {
    TfrmVtFiltrum* VtFiltrum = nullptr;
    TfrmMainSpam* MainSpam = nullptr;
    TfrmPreferences* Preferences = nullptr;
    TfrmRejectIP* RejectIP = nullptr;
    TfrmInboxWatch* InboxWatch = nullptr;
    TfrmTeach* Teach = nullptr;
    TfrmFolderScan* FolderScan = nullptr;
    TfrmBuildWhiteList* BuildWhiteList = nullptr;
    TfrmAddString* AddString = nullptr;
    TfrmMessageBrowser* MessageBrowser = nullptr;
    TfrmProductUpdate* ProductUpdate = nullptr;
    // Not a window: the web windows' and the settings window's way to the
    // mail client and the tray window (the web flows need it); made first.
    WebHost* Web = nullptr;
};
