#pragma once

#include <QTimer>
#include <QWidget>

#include <deque>
#include <vector>

class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QTableWidget;
class QValueAxis;

namespace nimbrel
{

class ReadingsModel;

// The Readings window: the last value of every variable, the posts since Start, and a plot
// of the numeric values over the chosen span up to the newest reading. It shows what the
// model keeps, so a window opened again shows the readings it had.
//
// The span is cut into 1200 buckets, and a curve keeps at most two points a bucket, its
// lowest and highest value there, so the plot costs the same however fast readings come;
// readings further apart than a bucket are all drawn as they are. New readings are taken
// in once the event loop runs again, a curve is only appended to, and the axes change only
// when a reading falls outside them.
class ReadingsWindow : public QWidget
{
    Q_OBJECT
public:
    enum class Span { TenMinutes, OneHour, TwentyFourHours };
    static constexpr int kBuckets = 1200;

    // model must outlive the window.
    explicit ReadingsWindow(ReadingsModel &model, QWidget *parent = nullptr);
    ~ReadingsWindow() override;

    Span span() const { return m_span; }
    void setSpan(Span span);
    static qint64 spanMs(Span span);
    static qint64 bucketMs(Span span) { return spanMs(span) / kBuckets; }

    // Values of the readings the plot covers that are not numbers.
    qint64 leftOutShown() const { return m_leftOutShown; }
    // The curve of a variable of the model, null when it has none.
    QLineSeries *series(int variable) const;

    QTableWidget *table() const { return m_table; }
    QChart *chart() const { return m_chart; }
    QDateTimeAxis *timeAxis() const { return m_timeAxis; }
    QValueAxis *valueAxis() const { return m_valueAxis; }
    QComboBox *spanBox() const { return m_spanBox; }
    QLabel *postCountsLabel() const { return m_postCounts; }
    QLabel *lastPostLabel() const { return m_lastPost; }
    QLabel *leftOutLabel() const { return m_leftOutLabel; }

private:
    struct Curve {
        QLineSeries *series = nullptr;
        std::deque<qint64> buckets; // the bucket of each point
    };
    // A stretch of time on the plot and what came in it.
    struct Bucket {
        qint64 number; // start time in ms since the epoch, divided by the bucket's length
        qint64 lastSequence;
        qint64 leftOut;
    };

    void catchUp();
    void rebuildPlot();
    // Puts readings [from, end) of the model on the plot, those inside the time axis.
    void plotReadings(qint64 from, qint64 end);
    void trimPlot();
    void rangeTimeAxis(qint64 newestMs);
    void fitValueAxis();
    void widenValueAxis(double low, double high);
    Curve &curveFor(int variable);
    void showTable();
    void showPosts();
    void showLeftOut();

    ReadingsModel &m_model;
    Span m_span = Span::OneHour;

    QTableWidget *m_table;
    QLabel *m_postCounts;
    QLabel *m_lastPost;
    QComboBox *m_spanBox;
    QLabel *m_leftOutLabel;
    QChart *m_chart;
    QChartView *m_chartView;
    QDateTimeAxis *m_timeAxis;
    QValueAxis *m_valueAxis;

    std::vector<Curve> m_curves; // by variable id
    std::deque<Bucket> m_buckets;
    qint64 m_leftOutShown = 0;
    qint64 m_plottedEnd = 0; // readings below this sequence have been taken in
    qint64 m_axisMinMs = 0;
    qint64 m_axisMaxMs = 0;
    bool m_hasValues = false;
    double m_valueMin = 0;
    double m_valueMax = 0;
    QTimer m_catchUpTimer;
};

} // namespace nimbrel
