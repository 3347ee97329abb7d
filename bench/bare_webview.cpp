// The peer of the start-up benchmark: a bare QtWebEngine window opening one address.
#include <QApplication>
#include <QWebEngineSettings>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    // Lets the file:// page tell the benchmark's beacon on 127.0.0.1 that it has loaded.
    view.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    view.resize(1280, 800);
    view.setUrl(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1])));
    view.show();
    return app.exec();
}
