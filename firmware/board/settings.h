// Site settings: credentials and host names. The values here are defaults;
// a build for a real site passes its own with -D (for example
// -DSETTING_WIFI_PASSWORD='"secret"') so nothing secret has to live in the
// sources. Nothing in the firmware prints these values.
#pragma once

// Default Wi-Fi network joined by the Wi-Fi path (name at most 32 bytes,
// password at most 64; no CR, LF or NUL).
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

// The Wi-Fi module's own MQTT client (TLS on port 8883 with the certificates
// stored in the module) and its time server.
#ifndef SETTING_WIFI_BROKER_HOST
#define SETTING_WIFI_BROKER_HOST "mqtt.veltor-iot.net"
#endif
#ifndef SETTING_WIFI_SNTP_HOST
#define SETTING_WIFI_SNTP_HOST "pool.ntp.org"
#endif
#ifndef SETTING_WIFI_MQTT_CLIENT_ID
#define SETTING_WIFI_MQTT_CLIENT_ID "WIFI_IOT"
#endif
#ifndef SETTING_WIFI_MQTT_USER
#define SETTING_WIFI_MQTT_USER "espressif"
#endif
#ifndef SETTING_WIFI_MQTT_PASSWORD
#define SETTING_WIFI_MQTT_PASSWORD "5081726394"
#endif
