// Site settings: credentials and host names. The values here are defaults;
// a build for a real site passes its own with -D (for example
// -DSETTING_WIFI_PASSWORD='"secret"') so nothing secret has to live in the
// sources. Nothing in the firmware prints these values.
#pragma once

// Default Wi-Fi network joined by the Wi-Fi path (at most 24 characters each).
#ifndef SETTING_WIFI_SSID
#define SETTING_WIFI_SSID "VelTor-Field-Net"
#endif
#ifndef SETTING_WIFI_PASSWORD
#define SETTING_WIFI_PASSWORD "kep71948"
#endif

// MQTT broker reached through the modem's own client (port 8883, TLS); the
// variant without reply checks has a host of its own.
#ifndef SETTING_LTE_BROKER_HOST
#define SETTING_LTE_BROKER_HOST "mqtt.veltor-iot.net"
#endif
#ifndef SETTING_LTE_BROKER_HOST_NO_FEEDBACK
#define SETTING_LTE_BROKER_HOST_NO_FEEDBACK "iot.veltor-iot.net"
#endif
