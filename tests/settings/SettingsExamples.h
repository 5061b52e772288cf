/*
 * Holds the exact bytes that the tests expect from a save and feed to a load. Each line is a
 * value, a comma and a key, ended by CR LF.
 */
#pragma once

#include <QByteArray>

namespace nimbrel::test
{

// The two settings files as a first save of the worked example writes them.
inline const QByteArray kFeedExample = "member1, MEMBER\r\n"
                                       "feed1, FEEDUSER\r\n"
                                       " 1 , V0USED\r\n"
                                       "temp, V0NAME\r\n"
                                       " 1 , V1USED\r\n"
                                       "rh, V1NAME\r\n"
                                       " 0 , V2USED\r\n"
                                       ", V2NAME\r\n"
                                       " 0 , V3USED\r\n"
                                       ", V3NAME\r\n"
                                       " 0 , V4USED\r\n"
                                       ", V4NAME\r\n";

// DELIMIT and ENDDATA hold the code of a box's first character: 44 is the comma, and 49 is the 1
// of an end of data typed as 13. Tests append the ENDCODE line where they need it.
inline const QByteArray kDeviceExample = "2, PORT\r\n"
                                         "9600, SPEED\r\n"
                                         "10, INTERVAL\r\n"
                                         "5, TIMEOUT\r\n"
                                         "33, TRIGGER\r\n"
                                         " 44 , DELIMIT\r\n"
                                         " 49 , ENDDATA\r\n";

} // namespace nimbrel::test
