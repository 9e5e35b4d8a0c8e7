/*
 * Gives these QMIDeviceCtl members empty bodies. Each query returns a value-initialised result,
 * the void ones do nothing, and setting the system selection preference always reports false.
 */
#include "tarvex/qmi_device_ctl.h"
void QMIDeviceCtl::getSystemInfo() {}
QMIDeviceCtl::TechnologyPreference QMIDeviceCtl::getTechnologyPreference() { return {}; }
void QMIDeviceCtl::getSystemSelectionPreference() {}
bool QMIDeviceCtl::setSystemSelectionPreference(QmiNasRatModePreference) { return false; }
QMIDeviceCtl::RfBandInfo QMIDeviceCtl::getRfBandInfo() { return {}; }
QMIDeviceCtl::OperatorName QMIDeviceCtl::getOperatorName() { return {}; }
QMIDeviceCtl::HomeNetwork QMIDeviceCtl::getHomeNetwork() { return {}; }
QMIDeviceCtl::CellLocationInfo QMIDeviceCtl::getCellLocationInfo() { return {}; }
