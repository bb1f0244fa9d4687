// Zoom for a window's pages, from the keyboard: Ctrl+Plus (and Ctrl+=)
// larger, Ctrl+Minus smaller, Ctrl+0 back to 100 %, in steps from 50 % to
// 300 %. The pages lay themselves out in rem and reflow, so larger text
// never cuts their content off.
#pragma once

class QWebEngineView;
class QWidget;

void TRAddZoomShortcuts(QWidget *window, QWebEngineView *view);
