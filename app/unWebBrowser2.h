#pragma once
// The browser control of the information pages and the way a page is put
// into it.
//
// TWebBrowser shows HTML from memory and reaches nothing outside the program:
// the only addresses it answers are res://filtrum.exe/NAME, with the picture
// NAME built into the program (Qt resource ":/res/NAME"). Files, the network,
// data: and every other scheme are refused, for pictures, style sheets and
// links alike. A clicked http or https link opens in the desktop's browser; a
// link to an anchor of the page scrolls there; any other link does nothing.
#include <QTextBrowser>
#include <QUrl>
#include <QVariant>
#include <string>

class TWebBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit TWebBrowser(QWidget* parent = nullptr);

    // The bytes of the built-in picture for res://filtrum.exe/NAME (the name
    // is case-insensitive, as resource names are); a null QVariant for any
    // other address.
    QVariant loadResource(int type, const QUrl& name) override;

    // The same answer as raw bytes; empty when the address is refused.
    static QByteArray BuiltInResource(const QUrl& url);

    // Counts the pages put in by LoadHtmlIntoBrowser (a newer load makes an
    // older one that is still waiting give up).
    unsigned LoadSerial() const { return FLoadSerial; }

private:
    friend void LoadHtmlIntoBrowser(TWebBrowser* browser, const std::string& page);

    void LinkClicked(const QUrl& url);

    unsigned FLoadSerial = 0;
};

// Puts the page into the browser the way the pages have always been loaded:
// the browser is first made blank, the application handles its pending
// events once (so notifications, commands and timer ticks may run in the
// middle of a page load), then the page is loaded. The blank page of this
// browser is ready as soon as it is set, so the wait is that single round of
// events and cannot hang. If a handler run during that round loads another
// page into the same browser, the newer page stays and this call gives up.
// The page text is 8-bit and read as Latin-1: no byte is lost or refused.
// A null browser does nothing (one line on standard error).
void LoadHtmlIntoBrowser(TWebBrowser* browser, const std::string& page);
