#pragma once
// The program's main window: the list of server definitions, the commands that
// create, edit, start, stop, delete and link them, the activity log of all servers,
// and the program's own tray icon. It also owns what the servers show elsewhere: their
// tray icons with the shared menu, their log windows and the delayed tray refresh.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "catalogue/uFileFormat.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTabBar;
class QTimer;
class TMarkupGrid;
class TServerTrays;
class TfLog;

// Cell markup of one grid row: the icons of column 0 and the text of column 1.
std::string ServerIconMarkup(const TServerFile& server);
std::string ServerRowMarkup(const TServerFile& server);
std::string SettingsMarkup(const TServerFile& server);
std::string SharesMarkup(const TServerFile& server);

// "ftp://user:password@address:21/", the user and password percent-encoded; empty for
// a type that has no scheme. The address is used as given, line end and all. With
// tls, "ftpes://" and "https://" instead.
std::string BuildServerLink(const std::string& address, const TServerFile& server, bool tls = false);

class TfMain : public QWidget {
  Q_OBJECT

public:
  // The definition files of the Servers folder, in the order they are to be listed.
  using TServerScan = std::function<std::vector<std::string>()>;

  TfMain(std::string serversFolder, TServerScan scan, QWidget* parent = nullptr);
  ~TfMain() override;

  // What the registry and the start-up call.
  void RefreshServers();
  void AddActivityLine(const std::string& line);
  void UpdateTrayIcon(int runningServerCount);
  void SetTrayImage(int image);
  int TrayImage() const { return trayImage_; }
  void ShowTray();
  void StartGlitchTimer(int index);

  // Server log windows, one per registry entry, made on first use.
  void ShowServerLog(int index);
  TfLog* LogWindow(int index) const;
  void AppendLogLine(int index, const std::string& line);
  void CloseLogWindow(int index);
  TServerTrays& ServerTrays() const { return *trays_; }

  const std::vector<std::string>& ServerFiles() const { return serverFiles_; }
  int ListedServerCount() const { return listedServerCount_; }
  int SelectedRow() const;
  void SelectRow(int row);

  // The commands, by the names of their controls.
  void bNewClick();
  void gridDblClick();
  void miToggleClick();
  void miLinkClick();
  void miDeleteClick();
  void bFeedbackClick();
  void bCloseClick();
  void trayDblClick();
  void bExitClick();
  void lURLClick();
  void EditServer(const std::string& path);
  // The link box of a definition: lookup, link, question, clipboard. When the lookup
  // fails the link carries LanAddress instead, and the box says so.
  // tls: the server runs and offers encryption, so the link asks for it.
  void ShowServerLink(const TServerFile& server, bool tls = false);
  // A later launch asked for the window.
  void ShowAndRaise();

  // Seams for tests; each starts with the real thing.
  std::function<bool(TServerFile& server, bool editMode)> RunWizard;
  std::function<bool(const std::string& text)> LinkBox;  // true for Yes
  std::function<std::string()> LanAddress;  // empty when there is none
  std::function<void(const QString& url)> OpenUrl;
  std::function<void()> Quit;
  // Loaded by name from the library search path at each feedback command.
  std::string FeedbackLibrary = "feedbackmgr.dll";

protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildWindow();
  void BuildCaption();
  void BuildTabBar();
  void BuildServersPage();
  void BuildLogPage();
  void BuildAboutPage();
  void BuildMenus();
  void ShowPage(int page);
  void AddServerRow(const TServerFile& server);
  void UpdateGridMenu();
  void GridMouseDown(const QPoint& position);
  std::string SelectedPath() const;

  std::string serversFolder_;
  TServerScan scan_;
  std::vector<std::string> serverFiles_;
  int listedServerCount_ = 0;
  int trayImage_ = -1;
  std::set<int> glitchTags_;  // entries whose icons the running timer refreshes
  std::map<int, QPointer<TfLog>> logWindows_;

  QTabBar* tsTabs_ = nullptr;
  QPushButton* bNew_ = nullptr;
  QPushButton* bExit_ = nullptr;
  QStackedWidget* pcTabs_ = nullptr;
  TMarkupGrid* grid_ = nullptr;
  QPlainTextEdit* mLog_ = nullptr;
  QLabel* lURL_ = nullptr;
  QMenu* pmGrid_ = nullptr;
  QMenu* popTray_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QTimer* tGlitch_ = nullptr;
  TServerTrays* trays_ = nullptr;
};
