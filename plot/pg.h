// The seam to the plotting library: the only way the rest of the system draws. Its .cpp is the
// one file that includes the library's header.
//
// It hides the library's quirks: text is shown as typed (markup characters are escaped and bytes
// outside 7-bit ASCII replaced), the cursor call reports success as true, and colours are applied
// again after every open and selection. Every call can be recorded as a line of text in a trace,
// so tests can check what was drawn without a device.
//
// A device of the window program (types /GW, /CGW, /GWD, /CGWD) is drawn in another process: its
// calls are sent there (plot/window_client.h) and its queries answered from there, as a device
// of this process would answer them. Nothing above the seam needs to know the difference.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plot::pg {

// Device handling.
int open(std::string_view device);     // identifier > 0, or <= 0 when refused
void close();                          // closes the selected device
void select(int id);
int query_id();                        // identifier of the selected device; 0 when none is open
void subp(int nx, int ny);
void scr(int ci, float r, float g, float b);
void ask(bool prompt);
void page();
bool has_cursor();                     // the selected device has a cursor
// True when the selected device's picture stays on the screen after the device is closed (the
// window program's window); a window that vanishes on close, a file or nothing gives false.
bool picture_stays();

// Viewports and windows.
void svp(float x1, float x2, float y1, float y2);
void swin(float x1, float x2, float y1, float y2);
void wnad(float x1, float x2, float y1, float y2);
void qvp(int units, float& x1, float& x2, float& y1, float& y2);
void qwin(float& x1, float& x2, float& y1, float& y2);

// Drawing.
void box(std::string_view xopt, float xtick, int nxsub, std::string_view yopt, float ytick,
         int nysub);
void mtxt(std::string_view side, float disp, float coord, float fjust, std::string_view text);
void text(float x, float y, std::string_view text);
void qch(float& size);
void sch(float size);
void point(int n, const float x[], const float y[], int symbol);
void erry(int n, const float x[], const float y1[], const float y2[], float t);
void line(int n, const float x[], const float y[]);
void circ(float xc, float yc, float radius);
void rect(float x1, float x2, float y1, float y2);
void sci(int ci);
void qci(int& ci);
void qcr(int ci, float& r, float& g, float& b);  // colour representation in force
void sls(int ls);
void qls(int& ls);
// Line width in the library's units (1 is the thinnest). A window-program device keeps its
// default width: its messages carry no width.
void slw(int lw);
void sfs(int fs);
void bbuf();
void ebuf();
void updt();  // brings the picture on the screen up to date with what was drawn
// Cursor: true when a position and a character were read.
bool curs(float& x, float& y, char& ch);

// The text as the library must receive it to show it as typed.
std::string escape_text(std::string_view text);

// Records every call as one line ("box ABCTNS 0 4 ABCTNSV 0 4", ...) while a sink is set;
// nullptr stops recording.
void set_trace(std::vector<std::string>* sink);

// Answers cursor requests instead of the device while set (tests): it gets the start position
// and returns the position and character read, or false for "no cursor". An empty function
// gives the device back its cursor.
using CursorSource = std::function<bool(float& x, float& y, char& ch)>;
void set_cursor_source(CursorSource source);

}  // namespace plot::pg
