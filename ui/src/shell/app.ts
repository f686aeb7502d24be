import { invokeCommand } from '../bridge'

/** The program's version, "0.1.3". */
export const getAppVersion = (): Promise<string> => invokeCommand<string>('app_version')
