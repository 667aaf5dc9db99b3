// Values that the build takes from the application's configuration.
declare const __APP_VERSION__: string;
declare const __SERVICE_HOST__: string;

export const APP_VERSION: string = __APP_VERSION__;
// Host name of the provider's web site, whose purchase and account pages the back end opens.
export const SERVICE_HOST: string = __SERVICE_HOST__;
