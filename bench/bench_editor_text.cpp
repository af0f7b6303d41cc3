// Typing into a reopened text mark of 10,000 characters: the time of one keystroke, from the
// key event to the input repainted, beside one measureText of the same text. Once as 125 lines
// of 80 characters, once as a single line.

#include "bench_support.h"

#include "document/renderer.h"
#include "ui/editor.h"
#include "ui/text_input.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

using namespace sorvani;
using Clock = std::chrono::steady_clock;

namespace {

// Line breaks count towards the length, so the result holds exactly `characters` characters. With
// a lineLength of 80, indexes 79, 159 and so on become breaks, leaving 79 letters per line; index
// 9999 is a break too, so that text ends with an empty last line. A lineLength of 0 gives no
// breaks.
QString textOf(int characters, int lineLength) {
    QString text;
    text.reserve(characters);
    for (int index = 0; index < characters; ++index) {
        const bool lineEnd = lineLength > 0 && index % lineLength == lineLength - 1;
        text.append(lineEnd ? QChar(u'\n') : QChar(u'a' + index % 26));
    }
    return text;
}

Annotation textMark(const QString& text) {
    Annotation mark;
    mark.id = 1;
    mark.type = Tool::Text;
    mark.style = defaultStyle(Tool::Text);
    mark.style.textSize = 16;
    mark.text = text.toStdString();
    // The mark's two corner points come from the measured box of its text, so the mark is as large
    // as the text laid out from (40, 40).
    const Rect box = rendering::measureText(text, QPointF(40, 40), mark.style.textSize);
    mark.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
    return mark;
}

// Milliseconds per keystroke over `keystrokes` typed characters at the end of the text.
double perKeystroke(const QString& text, int keystrokes) {
    auto session = std::make_shared<ui::Session>();
    session->source = QImage(1280, 800, QImage::Format_RGB32);
    session->source.fill(Qt::white);
    session->document = std::make_shared<Document>(Rect{0, 0, 1280, 800}, Origin::ScreenCapture);
    session->document->current.annotations.push_back(textMark(text));
    ui::Editor editor(session, true, nullptr);
    editor.resize(1280, 800);
    editor.show();
    // The window's show and first paint events are handled here, before the click and well before
    // the clock starts.
    QCoreApplication::processEvents();

    // Five pixels inside the corner the text was laid out from, so the double click lands on the
    // mark.
    const QPointF onMark(45, 45);
    QMouseEvent reopen(QEvent::MouseButtonDblClick, onMark, editor.mapToGlobal(onMark),
                       Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the event before it returns, so the input opened by the double click can
    // be read on the next line.
    QApplication::sendEvent(&editor, &reopen);
    ui::TextInput* input = editor.textInput.data();
    if (!input) {
        std::fprintf(stderr, "the text mark did not reopen\n");
        return 0.0;
    }
    // Typing goes at the end of the text, and whatever the move queued is handled before timing
    // starts.
    input->moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();

    const auto start = Clock::now();
    for (int key = 0; key < keystrokes; ++key) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
        QApplication::sendEvent(input, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
        QApplication::sendEvent(input, &release);
        // repaint() paints at once, where update() would let several keystrokes share one paint;
        // this way each keystroke pays for its own.
        input->viewport()->repaint();
    }
    const auto stop = Clock::now();
    // Each key adds one character, so 200 keystrokes on 10,000 characters must leave 10,200.
    if (input->toPlainText().size() != text.size() + keystrokes)
        std::fprintf(stderr, "keystrokes were lost\n");
    editor.commitText();
    return std::chrono::duration<double, std::milli>(stop - start).count() / keystrokes;
}

} // namespace

int main(int argc, char** argv) {
    // The platform is read when QApplication is constructed, so the default has to be set before
    // that; a value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const bool smoke = bench::smokeRun(argc, argv);
    const int keystrokes = smoke ? 5 : 200;
    const int repetitions = smoke ? 1 : 10;

    for (const auto& [name, lineLength] :
         {std::pair{std::string("10,000 characters in lines of 80"), 80},
          std::pair{std::string("10,000 characters on one line"), 0}}) {
        const QString text = textOf(10000, lineLength);
        const double measure = bench::bestMilliseconds(repetitions, [&] {
            rendering::measureText(text, QPointF(40, 40), 16);
        });
        double best = 0.0;
        for (int run = 0; run < (smoke ? 1 : 3); ++run) {
            const double each = perKeystroke(text, keystrokes);
            // The first run seeds the minimum, as the initial 0.0 would otherwise always win.
            best = run == 0 ? each : std::min(best, each);
        }
        bench::printRatio("keystroke, " + name + " (baseline: one measureText)", best, measure);
    }
    return 0;
}
