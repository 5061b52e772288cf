/*
 * Shows a ReadingsModel as a table of last values, two lines on posts and a plot over a chosen
 * span. The model's signals start a zero timer, whose catchUp() refreshes the texts and plots the
 * readings from m_plottedEnd on; opening the window, a new span or a clock set back goes through
 * rebuildPlot() instead. Time is cut into buckets, and a curve keeps at most two points for a run
 * of readings in one bucket. The time axis must be set before readings are plotted, since it
 * decides which are in range.
 */
#include "ui/ReadingsWindow.h"

#include "ui/Controls.h"
#include "ui/ReadingsModel.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbrel
{

namespace
{

constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;

// How far the time axis moves on when a reading passes its end: one tick. Each span has a
// few ticks on round local times.
qint64 tickMs(ReadingsWindow::Span span)
{
    // Each tick divides its span evenly, which the tick count in rangeTimeAxis() needs: 10 minutes
    // by 2 gives 5 steps, 1 hour by 10 minutes and 24 hours by 4 hours give 6.
    switch (span) {
    case ReadingsWindow::Span::TenMinutes:
        return 2 * kMinuteMs;
    case ReadingsWindow::Span::OneHour:
        return 10 * kMinuteMs;
    case ReadingsWindow::Span::TwentyFourHours:
        break;
    }
    return 4 * kHourMs;
}

QString localTimeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void setCell(QTableWidget *table, int row, int column, const QString &text)
{
    QTableWidgetItem *item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, column, item);
    }
    if (item->text() != text)
        item->setText(text);
}

} // namespace

ReadingsWindow::ReadingsWindow(ReadingsModel &model, QWidget *parent)
    : QWidget(parent, Qt::Window), m_model(model)
{
    setObjectName(QStringLiteral("Readings"));
    setWindowTitle(QStringLiteral("Readings"));
    setAttribute(Qt::WA_DeleteOnClose);
    controls::useLayoutFont(this);

    m_table = new QTableWidget(0, 3, this);
    m_table->setObjectName(QStringLiteral("readingsTable"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Variable"), QStringLiteral("Last value"), QStringLiteral("Time")});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->setWordWrap(false);
    QHeaderView *header = m_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->resizeSection(0, 160);
    // Room for the five variables without scrolling.
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    m_table->setFixedHeight(header->sizeHint().height() +
                            5 * m_table->verticalHeader()->defaultSectionSize() +
                            2 * m_table->frameWidth());

    m_postCounts = new QLabel(this);
    m_postCounts->setObjectName(QStringLiteral("postCounts"));
    m_postCounts->setTextFormat(Qt::PlainText);
    m_lastPost = new QLabel(this);
    m_lastPost->setObjectName(QStringLiteral("lastPost"));
    // Plain text, so a reason phrase that looks like markup shows as it is.
    m_lastPost->setTextFormat(Qt::PlainText);

    auto *spanCaption = new QLabel(QStringLiteral("Span:"), this);
    m_spanBox = new QComboBox(this);
    m_spanBox->setObjectName(QStringLiteral("span"));
    m_spanBox->addItems(
        {QStringLiteral("10 minutes"), QStringLiteral("1 hour"), QStringLiteral("24 hours")});
    // Done before the signal is connected, so this does not call setSpan(). The entries must stand
    // in the order of Span's values, as index and Span are cast into each other.
    m_spanBox->setCurrentIndex(int(m_span));
    spanCaption->setBuddy(m_spanBox);
    m_leftOutLabel = new QLabel(this);
    m_leftOutLabel->setObjectName(QStringLiteral("leftOut"));
    m_leftOutLabel->setTextFormat(Qt::PlainText);

    m_chart = new QChart;
    m_chart->setAnimationOptions(QChart::NoAnimation);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_chart->legend()->setFont(font());
    m_timeAxis = new QDateTimeAxis;
    m_timeAxis->setFormat(QStringLiteral("HH:mm"));
    m_timeAxis->setTitleText(QStringLiteral("Local time"));
    m_valueAxis = new QValueAxis;
    m_valueAxis->setLabelFormat(QStringLiteral("%g"));
    for (QAbstractAxis *axis :
         {static_cast<QAbstractAxis *>(m_timeAxis), static_cast<QAbstractAxis *>(m_valueAxis)}) {
        axis->setLabelsFont(font());
        axis->setTitleFont(font());
    }
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_valueAxis, Qt::AlignLeft);
    m_chartView = new QChartView(m_chart, this);
    m_chartView->setObjectName(QStringLiteral("readingsPlot"));
    m_chartView->setRenderHint(QPainter::Antialiasing);
    m_chartView->setMinimumHeight(240);

    auto *spanRow = new QHBoxLayout;
    spanRow->addWidget(spanCaption);
    spanRow->addWidget(m_spanBox);
    spanRow->addStretch(1);
    spanRow->addWidget(m_leftOutLabel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    layout->addWidget(m_table);
    layout->addWidget(m_postCounts);
    layout->addWidget(m_lastPost);
    layout->addSpacing(4);
    layout->addLayout(spanRow);
    layout->addWidget(m_chartView, 1);

    m_catchUpTimer.setSingleShot(true);
    // A zero timer fires once the event loop runs again, so fifty signals in one burst lead to a
    // single catchUp().
    m_catchUpTimer.setInterval(0);
    connect(&m_catchUpTimer, &QTimer::timeout, this, &ReadingsWindow::catchUp);
    const auto catchUpSoon = [this] {
        if (!m_catchUpTimer.isActive())
            m_catchUpTimer.start();
    };
    connect(&m_model, &ReadingsModel::readingAdded, this, catchUpSoon);
    connect(&m_model, &ReadingsModel::postsChanged, this, catchUpSoon);
    connect(m_spanBox, &QComboBox::currentIndexChanged, this,
            [this](int index) { setSpan(Span(index)); });

    // Signals sent before the window existed are not repeated, so it is filled here from what the
    // model keeps. The chart and its axes must exist by now.
    showTable();
    showPosts();
    rebuildPlot();
    resize(760, 600);
}

ReadingsWindow::~ReadingsWindow() = default;

qint64 ReadingsWindow::spanMs(Span span)
{
    switch (span) {
    case Span::TenMinutes:
        return 10 * kMinuteMs;
    case Span::OneHour:
        return kHourMs;
    case Span::TwentyFourHours:
        break;
    }
    return 24 * kHourMs;
}

void ReadingsWindow::setSpan(Span span)
{
    if (span == m_span)
        return;
    // Set before the box is: changing the box's index calls setSpan() again, and that call then
    // returns at the test above.
    m_span = span;
    if (m_spanBox->currentIndex() != int(span))
        m_spanBox->setCurrentIndex(int(span));
    rebuildPlot();
}

QLineSeries *ReadingsWindow::series(int variable) const
{
    if (variable < 0 || size_t(variable) >= m_curves.size())
        return nullptr;
    return m_curves[size_t(variable)].series;
}

void ReadingsWindow::catchUp()
{
    showTable();
    showPosts();
    const qint64 end = m_model.endKept();
    // Readings the model dropped before they were plotted are skipped. When just the posts
    // changed, from equals end and the plot is left alone.
    const qint64 from = std::max(m_plottedEnd, m_model.firstKept());
    if (from < end) {
        const qint64 newest = m_model.timeOf(end - 1);
        if (newest < m_axisMinMs) {
            // The clock went back: start the plot afresh from the kept readings.
            rebuildPlot();
            return;
        }
        if (newest >= m_axisMaxMs) {
            // The axis moves first, as trimPlot() and plotReadings() both measure against it. The
            // value axis is fitted last, from the points that remain, so it can shrink when an
            // extreme has left.
            rangeTimeAxis(newest);
            trimPlot();
            plotReadings(from, end);
            fitValueAxis();
        } else {
            trimPlot();
            plotReadings(from, end);
        }
    }
    m_plottedEnd = end;
    showLeftOut();
}

void ReadingsWindow::rebuildPlot()
{
    // This deletes the series, so the curves that point to them are cleared at once.
    m_chart->removeAllSeries();
    m_curves.clear();
    m_buckets.clear();
    m_leftOutShown = 0;
    // Otherwise plotReadings() would widen the old value range instead of starting from the new
    // values.
    m_hasValues = false;
    const qint64 end = m_model.endKept();
    rangeTimeAxis(m_model.keptCount() > 0 ? m_model.timeOf(end - 1)
                                          : QDateTime::currentMSecsSinceEpoch());
    plotReadings(m_model.firstKept(), end);
    m_plottedEnd = end;
    fitValueAxis();
    showLeftOut();
}

void ReadingsWindow::plotReadings(qint64 from, qint64 end)
{
    // The new points are worked out on copies of the curves' points and given to each
    // series at once: a series lays out its whole line again for every change.
    struct Work {
        bool touched = false;
        QList<QPointF> points;
        int appended = 0;
        bool replaced = false;
    };
    std::vector<Work> work(size_t(m_model.variableCount()));
    if (m_curves.size() < work.size())
        m_curves.resize(work.size()); // no reallocation while the loop holds a curve
    const qint64 width = bucketMs(m_span);
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (qint64 sequence = from; sequence < end; ++sequence) {
        const qint64 atMs = m_model.timeOf(sequence);
        // One stamped ahead by a clock since put back lies past the end.
        if (atMs < m_axisMinMs || atMs > m_axisMaxMs)
            continue;
        // Rounds down for times before the epoch too: with a width of 1000, -1 gives bucket -1,
        // where plain division gives 0.
        const qint64 number = atMs / width - (atMs % width < 0 ? 1 : 0);
        if (m_buckets.empty() || m_buckets.back().number != number)
            m_buckets.push_back({number, sequence, 0});
        Bucket &bucket = m_buckets.back();
        bucket.lastSequence = sequence;
        const QList<int> &variables = m_model.variablesOf(sequence);
        for (qsizetype i = 0; i < variables.size(); ++i) {
            const double value = m_model.number(sequence, int(i));
            if (std::isnan(value)) {
                // Counted per bucket, so that trimPlot() can take off the right number when the
                // bucket goes.
                ++bucket.leftOut;
                ++m_leftOutShown;
                continue;
            }
            low = std::min(low, value);
            high = std::max(high, value);
            const int variable = variables[i];
            Curve &curve = curveFor(variable);
            Work &w = work[size_t(variable)];
            if (!w.touched) {
                w.touched = true;
                w.points = curve.series->points();
            }
            const QPointF point(qreal(atMs), value);
            const qsizetype n = w.points.size();
            // curve.buckets has one entry per point, so entry n - 2 tells whether the bucket's two
            // places are taken. Until then values are appended as they come.
            if (n >= 2 && curve.buckets[size_t(n - 2)] == number) {
                // The bucket has its lowest and highest value: a new extreme takes a place.
                const qsizetype lowest = w.points[n - 2].y() <= w.points[n - 1].y() ? n - 2 : n - 1;
                // With 5 and 8 held, 9 replaces the 8, 3 replaces the 5 and 6 is dropped, so a
                // short spike survives however many readings share the bucket.
                const qsizetype highest = lowest == n - 2 ? n - 1 : n - 2;
                if (value > w.points[highest].y())
                    w.points[highest] = point;
                else if (value < w.points[lowest].y())
                    w.points[lowest] = point;
                else
                    continue;
                // The new point may have taken the earlier place: 5 then 8, followed by 3, leaves
                // 3, 8, which is put back in time order as 8, 3.
                if (w.points[n - 2].x() > w.points[n - 1].x())
                    std::swap(w.points[n - 2], w.points[n - 1]);
                w.replaced = true;
            } else {
                w.points.append(point);
                curve.buckets.push_back(number);
                ++w.appended;
            }
        }
    }
    for (size_t variable = 0; variable < work.size(); ++variable) {
        Work &w = work[variable];
        QLineSeries *series = w.touched ? m_curves[variable].series : nullptr;
        if (!series)
            continue;
        // A lone new point is appended; any other change hands over the whole list once. When the
        // values all lay between the extremes, neither happens and the line is not laid out again.
        if (!w.replaced && w.appended == 1)
            series->append(w.points.last());
        else if (w.replaced || w.appended > 0)
            series->replace(w.points);
    }
    if (low <= high)
        widenValueAxis(low, high);
}

void ReadingsWindow::trimPlot()
{
    // A bucket goes when it lies before the time axis or when the model let go of all its
    // readings.
    const qint64 firstKept = m_model.firstKept();
    const qint64 width = bucketMs(m_span);
    // lastSequence is the bucket's newest reading, so one kept reading is enough to hold the
    // bucket. (number + 1) * width is the bucket's end, so one that straddles the start of the
    // axis is not yet before it.
    while (!m_buckets.empty() && (m_buckets.front().lastSequence < firstKept ||
                                  (m_buckets.front().number + 1) * width <= m_axisMinMs)) {
        m_leftOutShown -= m_buckets.front().leftOut;
        m_buckets.pop_front();
    }
    const qint64 oldest =
        m_buckets.empty() ? std::numeric_limits<qint64>::max() : m_buckets.front().number;
    const QList<int> &current = m_model.currentVariables();
    for (size_t variable = 0; variable < m_curves.size(); ++variable) {
        Curve &curve = m_curves[variable];
        if (!curve.series)
            continue;
        const auto kept = std::find_if(curve.buckets.begin(), curve.buckets.end(),
                                       [oldest](qint64 number) { return number >= oldest; });
        const int count = int(kept - curve.buckets.begin());
        if (count == 0)
            continue;
        // The same count leaves both lists; otherwise points and bucket numbers would no longer
        // match in plotReadings().
        curve.series->removePoints(0, count);
        curve.buckets.erase(curve.buckets.begin(), kept);
        // A variable no longer set up goes from the legend with its last point.
        if (curve.buckets.empty() && !current.contains(int(variable))) {
            // removeSeries() gives the series back to the caller, hence the delete. The null makes
            // curveFor() build a new one if the variable returns.
            m_chart->removeSeries(curve.series);
            delete curve.series;
            curve.series = nullptr;
        }
    }
}

void ReadingsWindow::rangeTimeAxis(qint64 newestMs)
{
    // The end is the next round local time after the newest reading.
    const qint64 tick = tickMs(m_span);
    // Rounding is done on local time, so 4-hour ticks fall on 00:00, 04:00 and so on even where
    // the offset is five and a half hours.
    const qint64 offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(newestMs).offsetFromUtc()) * 1000;
    const qint64 local = newestMs + offsetMs;
    // The second % keeps the remainder from being negative. With the ten-minute span, a reading at
    // 10:07:30 gives 10:06 here and an axis from 09:58 to 10:08; one at exactly 10:08 moves the
    // end to 10:10.
    const qint64 floor = local - (((local % tick) + tick) % tick);
    m_axisMaxMs = floor + tick - offsetMs;
    m_axisMinMs = m_axisMaxMs - spanMs(m_span);
    m_timeAxis->setTickCount(int(spanMs(m_span) / tick) + 1);
    m_timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(m_axisMinMs),
                         QDateTime::fromMSecsSinceEpoch(m_axisMaxMs));
}

void ReadingsWindow::fitValueAxis()
{
    m_hasValues = false;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const Curve &curve : m_curves) {
        if (!curve.series)
            continue;
        for (const QPointF &point : curve.series->points()) {
            low = std::min(low, point.y());
            high = std::max(high, point.y());
        }
    }
    // Without points m_hasValues stays false, so the next value sets the scale by itself instead
    // of being joined to 0 and 1.
    if (low > high) {
        m_valueAxis->setRange(0, 1);
        return;
    }
    widenValueAxis(low, high);
}

void ReadingsWindow::widenValueAxis(double low, double high)
{
    if (m_hasValues && low >= m_valueAxis->min() && high <= m_valueAxis->max())
        return;
    m_valueMin = m_hasValues ? std::min(m_valueMin, low) : low;
    m_valueMax = m_hasValues ? std::max(m_valueMax, high) : high;
    m_hasValues = true;
    double from = m_valueMin;
    double to = m_valueMax;
    // A flat line still gets a scale around it.
    if (to - from < 1e-9 * std::max(1.0, std::abs(from))) {
        // A constant 20 gets a pad of 2 and so 18 to 22; a constant 0 gets a pad of 1. Without it,
        // a spread of zero would reach log10() below.
        const double pad = std::max(1.0, std::abs(from) * 0.1);
        from -= pad;
        to += pad;
    }
    // Ticks at round numbers: five or so steps of 1, 2 or 5 times a power of ten.
    const double rough = (to - from) / 5;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    const double norm = rough / magnitude;
    // For values from 3 to 47, rough is 8.8, magnitude 1 and norm 8.8, so step is 10 and the axis
    // runs from 0 to 50.
    const double step = magnitude * (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10);
    from = std::floor(from / step) * step;
    to = std::ceil(to / step) * step;
    m_valueAxis->setRange(from, to);
    // Rounded to the nearest, since a quotient of doubles can come out just under a whole number
    // and would lose a tick if cut off.
    m_valueAxis->setTickCount(int(std::lround((to - from) / step)) + 1);
}

ReadingsWindow::Curve &ReadingsWindow::curveFor(int variable)
{
    if (m_curves.size() <= size_t(variable))
        m_curves.resize(size_t(variable) + 1);
    Curve &curve = m_curves[size_t(variable)];
    if (!curve.series) {
        curve.series = new QLineSeries;
        // The legend reads the name as markup: a name such as "t<24h" is kept literal.
        curve.series->setName(m_model.variable(variable).label.toHtmlEscaped());
        // The chart must hold the series before the axes can be attached to it.
        m_chart->addSeries(curve.series);
        curve.series->attachAxis(m_timeAxis);
        curve.series->attachAxis(m_valueAxis);
    }
    return curve;
}

void ReadingsWindow::showTable()
{
    const QList<int> &current = m_model.currentVariables();
    if (m_table->rowCount() != current.size())
        m_table->setRowCount(int(current.size()));
    for (qsizetype row = 0; row < current.size(); ++row) {
        const ReadingsModel::Variable &variable = m_model.variable(current[row]);
        setCell(m_table, int(row), 0, variable.label);
        setCell(m_table, int(row), 1, variable.lastValue);
        setCell(m_table, int(row), 2, localTimeText(variable.lastAtMs));
    }
}

void ReadingsWindow::showPosts()
{
    m_postCounts->setText(QStringLiteral("Accepted since Start: %1   Not posted: %2")
                              .arg(m_model.acceptedCount())
                              .arg(m_model.notPostedCount()));
    const QString outcome = m_model.lastPostOutcome();
    const QDateTime at = m_model.lastPostAt();
    // An outcome without a valid time is shown alone. Outcome and time go into one arg() call, so
    // a "%2" within the outcome is not taken for a place to fill.
    if (outcome.isEmpty() && !at.isValid())
        m_lastPost->setText(QStringLiteral("Last post: none"));
    else if (!at.isValid())
        m_lastPost->setText(QStringLiteral("Last post: %1").arg(outcome));
    else
        m_lastPost->setText(QStringLiteral("Last post: %1 at %2")
                                .arg(outcome, localTimeText(at.toMSecsSinceEpoch())));
}

void ReadingsWindow::showLeftOut()
{
    // Counts the values in the plotted buckets, not the model's leftOutCount() over all kept
    // readings, so a shorter span can show fewer.
    m_leftOutLabel->setText(QStringLiteral("Left out (not numbers): %1").arg(m_leftOutShown));
}

} // namespace nimbrel
